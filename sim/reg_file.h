// The hive as a registry export text file, so a user can read, edit and diff it.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Test]
//   @="default"
//   "Name"="text"
//   "Dw"=dword:0000002a
//   "B"=hex:01,02
//
// The system's registry editor writes UTF-16 little-endian with a byte-order mark and CRLF line
// ends; people and our own tools write UTF-8, with or without a byte-order mark. All three are
// read, and a file is saved in the form it came in (a new file: UTF-8 without a mark, LF line
// ends). Any other encoding is refused, saying which it is. Keys come in the hive's own order (subkeys
// sorted case-insensitively, each key before its subkeys; values in the order they were set),
// so saving what was loaded reproduces the file byte for byte. A hand-edited file may list keys
// in any order; it is saved back in the hive's order. Values that text cannot carry exactly (a
// string without its terminating zero, with an embedded zero or a control character; a DWORD
// that is not four bytes) are written as hex(N): so every byte survives the round trip.
#pragma once

#include <string>
#include <string_view>

#include "sim/registry_hive.h"

namespace sim {

inline constexpr std::string_view kRegFileHeader = "Windows Registry Editor Version 5.00";

// The outcome of reading or writing a registry file. A failed load must stop the caller from
// saving over the file it could not read; RegistryFile below does that for the rig.
struct [[nodiscard]] RegFileResult {
    bool ok = true;
    size_t line = 0;      // the line that is wrong (0 when it is not about one line)
    std::string message;  // "<file> line 12: bad escape '\q' in a string"
    explicit operator bool() const { return ok; }
};

// How a registry file is stored: its encoding and its line ends.
struct RegFileForm {
    enum class Encoding { Utf8, Utf8WithBom, Utf16Le };
    Encoding encoding = Encoding::Utf8;
    bool crlf = false;
    bool operator==(const RegFileForm&) const = default;
};
// The form the system's registry editor exports in.
inline constexpr RegFileForm kSystemExportForm{RegFileForm::Encoding::Utf16Le, true};

// The whole file: header, then every non-volatile key, as UTF-8 text with LF line ends.
std::string FormatRegFile(const RegistryHive& hive);
// The bytes of that text stored in `form`.
std::string EncodeRegFile(std::string_view text, RegFileForm form);

// Display text of a subtree (`key_path` empty: the whole hive) that includes volatile keys,
// each marked by a "; volatile" line right above its [key] line. kNotFound (or the path's
// error) when there is no such key.
reg::Status FormatRegistryView(const RegistryHive& hive, std::string_view key_path, std::string* out);

// Parses the bytes of a file and, only when all of it is well-formed, replaces the hive's keys
// with it; `form` (when given) learns how the file was stored. On failure the hive is unchanged
// and the message names `source`, the line and the fault, or the encoding that cannot be read.
RegFileResult LoadRegText(std::string_view bytes, RegistryHive& hive,
                          std::string_view source = "registry file", RegFileForm* form = nullptr);
RegFileResult LoadRegFile(const std::string& path, RegistryHive& hive, RegFileForm* form = nullptr);
// Writes the file beside the one PATH names and renames it over that one, so a reader never
// sees half a file. A PATH that is a symbolic link (or a chain of them) is followed: the link
// stays and the file it names is replaced, keeping its permissions.
RegFileResult SaveRegFile(const std::string& path, const RegistryHive& hive, RegFileForm form = {});

// The file a program keeps its hive in. Save refuses unless Load succeeded (a missing file
// counts as success: the hive starts empty), so a file that could not be read — a typo made
// by hand, a truncated copy, an encoding we do not read — is never replaced by what the program
// has in memory. Load also refuses what could not be saved at the end (a directory, a folder
// that is missing or not writable), so a program learns it before it does any work. Save writes
// in the form the file was loaded in, to the file a symbolic link names.
class RegistryFile {
  public:
    explicit RegistryFile(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    RegFileResult Load(RegistryHive& hive);
    RegFileResult Save(const RegistryHive& hive);
    // Whether the last Load succeeded, and whether it found a file.
    bool loaded() const { return state_ == State::Loaded; }
    bool existed() const { return existed_; }
    // How the loaded file was stored (for a new file, how it will be).
    RegFileForm form() const { return form_; }
    // The file the path names once symbolic links are followed (set by Load).
    const std::string& target() const { return target_; }

  private:
    enum class State { NotLoaded, Loaded, Refused };
    RegFileResult Refuse(RegFileResult r);
    std::string path_;
    std::string target_;
    State state_ = State::NotLoaded;
    bool existed_ = false;
    RegFileForm form_;
};

}  // namespace sim
