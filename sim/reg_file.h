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
// The file is UTF-8 without a byte-order mark. Keys come in the hive's own order (subkeys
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

// The whole file: header, then every non-volatile key.
std::string FormatRegFile(const RegistryHive& hive);

// Display text of a subtree (`key_path` empty: the whole hive) that includes volatile keys,
// each marked by a "; volatile" line right above its [key] line. kNotFound (or the path's
// error) when there is no such key.
reg::Status FormatRegistryView(const RegistryHive& hive, std::string_view key_path, std::string* out);

// Parses `text` and, only when all of it is well-formed, replaces the hive's keys with it.
// On failure the hive is unchanged and the message names `source`, the line and the fault.
RegFileResult LoadRegText(std::string_view text, RegistryHive& hive,
                          std::string_view source = "registry file");
RegFileResult LoadRegFile(const std::string& path, RegistryHive& hive);
// Writes PATH.tmp and renames it over PATH, so a reader never sees half a file.
RegFileResult SaveRegFile(const std::string& path, const RegistryHive& hive);

// The file a program keeps its hive in. Save refuses unless Load succeeded (a missing file
// counts as success: the hive starts empty), so a file that could not be read — a typo made
// by hand, a truncated copy — is never replaced by what the program has in memory.
class RegistryFile {
  public:
    explicit RegistryFile(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    RegFileResult Load(RegistryHive& hive);
    RegFileResult Save(const RegistryHive& hive);
    // Whether the last Load succeeded, and whether it found a file.
    bool loaded() const { return state_ == State::Loaded; }
    bool existed() const { return existed_; }

  private:
    enum class State { NotLoaded, Loaded, Refused };
    std::string path_;
    State state_ = State::NotLoaded;
    bool existed_ = false;
};

}  // namespace sim
