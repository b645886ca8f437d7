#include "sim/reg_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace sim {

namespace {

// Lines of hex data are continued before they pass this column, as the target's export does.
constexpr size_t kWrapColumn = 80;

// ---------------------------------------------------------------------------------------------
// Writing

void AppendQuoted(std::u16string_view text, std::string* out) {
    out->push_back('"');
    std::string utf8 = reg::Utf8(text);
    for (char c : utf8) {
        if (c == '\\' || c == '"') out->push_back('\\');
        out->push_back(c);
    }
    out->push_back('"');
}

// Whether a REG_SZ can be written as "text" and read back as the same bytes.
bool IsCleanString(const std::vector<uint8_t>& data) {
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    std::u16string units = reg::CodeUnits(data);
    if (units.back() != 0) return false;
    units.pop_back();
    for (char16_t c : units) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return reg::IsWellFormedUtf16(units);
}

void AppendHex(std::string line, const std::vector<uint8_t>& data, std::string* out) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
        if (i > 0) {
            line.push_back(',');
            // Room for the next byte and a ",\" after it; otherwise continue on a new line.
            if (line.size() + 4 > kWrapColumn) {
                *out += line;
                *out += "\\\n";
                line = "  ";
            }
        }
        line.push_back(kDigits[data[i] >> 4]);
        line.push_back(kDigits[data[i] & 0xF]);
    }
    *out += line;
    out->push_back('\n');
}

void AppendValue(const RegKey::NamedValue& v, std::string* out) {
    std::string line;
    if (v.name.empty()) {
        line = "@";
    } else {
        AppendQuoted(v.name, &line);
    }
    line.push_back('=');
    const RegValue& value = v.value;
    if (value.type == reg::kSz && IsCleanString(value.data)) {
        std::u16string text = reg::CodeUnits(value.data);
        text.pop_back();
        AppendQuoted(text, &line);
        *out += line;
        out->push_back('\n');
        return;
    }
    if (value.type == reg::kDword && value.data.size() == 4) {
        char buf[16];
        uint32_t dw = static_cast<uint32_t>(value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                                            static_cast<uint32_t>(value.data[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%08x", dw);
        *out += line + buf;
        out->push_back('\n');
        return;
    }
    if (value.type == reg::kBinary) {
        line += "hex:";
    } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", value.type);
        line += buf;
    }
    AppendHex(std::move(line), value.data, out);
}

void AppendKey(const RegKey& key, bool with_volatile, std::string* out) {
    if (key.is_volatile() && !with_volatile) return;  // its subkeys are all volatile too
    // A root is not a key of its own; it shows only when it holds values.
    if (!key.is_root() || !key.values().empty()) {
        if (key.is_volatile()) *out += "; volatile\n";
        *out += '[' + reg::Utf8(key.Path()) + "]\n";
        for (const auto& v : key.values()) AppendValue(v, out);
        out->push_back('\n');
    }
    for (const auto& sub : key.subkeys()) AppendKey(*sub, with_volatile, out);
}

// ---------------------------------------------------------------------------------------------
// Reading

class Parser {
  public:
    Parser(std::string_view source, RegistryHive& into) : source_(source), hive_(into) {}

    // `text` is the file without its byte-order mark, in `encoding`. Lines are decoded one at a
    // time as the parser reaches them, so a large file is not held a second time as lines.
    RegFileResult Run(std::string_view text, RegFileForm::Encoding encoding) {
        text_ = text;
        utf16_ = encoding == RegFileForm::Encoding::Utf16Le;
        std::u16string line;
        if (!NextLine(&line) && !error_.ok) return error_;
        if (line_number_ == 0 || line != reg::Utf16(kRegFileHeader)) {
            Fail(1, "the first line must be \"" + std::string(kRegFileHeader) + "\"");
            return error_;
        }
        // Every key first, in the hive's order; then every line again, in the file's order.
        const size_t body = at_;
        MakeKeysInOrder();
        at_ = body;
        line_number_ = 1;
        error_ = {};
        while (NextLine(&line)) {
            std::u16string_view trimmed = Trim(line);
            if (trimmed.empty() || trimmed[0] == u';') continue;
            bool ok = trimmed[0] == u'[' ? KeyLine(trimmed, line_number_) : ValueLine(trimmed, line_number_);
            if (!ok) return error_;
        }
        return error_;
    }

  private:
    static std::u16string_view Trim(std::u16string_view s) {
        while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
        return s;
    }

    bool Fail(size_t line, const std::string& what) {
        error_.ok = false;
        error_.line = line;
        error_.message = std::string(source_) + " line " + std::to_string(line) + ": " + what;
        return false;
    }

    // The next line without its line end, decoded; false at the end of the text, or when the line
    // is not valid text (then error_ says so). A line end at the very end starts no new line.
    bool NextLine(std::u16string* line) {
        if (!error_.ok || at_ >= text_.size()) return false;
        ++line_number_;
        if (!utf16_) {
            size_t end = text_.find('\n', at_);
            if (end == std::string_view::npos) end = text_.size();
            std::string_view raw = text_.substr(at_, end - at_);
            at_ = end + 1;
            if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
            if (!reg::DecodeUtf8(raw, line)) return Fail(line_number_, "the line is not valid UTF-8");
            return true;
        }
        // Little-endian code units; the caller has checked that the byte count is even.
        line->clear();
        for (; at_ < text_.size(); at_ += 2) {
            char16_t c = static_cast<char16_t>(static_cast<unsigned char>(text_[at_]) |
                                               static_cast<unsigned char>(text_[at_ + 1]) << 8);
            if (c == u'\n') {
                at_ += 2;
                break;
            }
            line->push_back(c);
        }
        if (!line->empty() && line->back() == u'\r') line->pop_back();
        if (!reg::IsWellFormedUtf16(*line)) {
            return Fail(line_number_, "the line is not valid UTF-16 (a surrogate without its partner)");
        }
        return true;
    }

    // Checks a [key] line; returns what is wrong with it, or nothing with `path` set to the key's
    // path and `sort_key` (when given) to one that sorts as the hive orders its keys: the root,
    // then each name upper-cased and ended by a character no name may hold, so that a key comes
    // right before its subkeys and they come in the hive's order.
    static std::string KeyFault(std::u16string_view line, std::u16string_view* path,
                                std::u16string* sort_key = nullptr) {
        if (line.size() < 2 || line.back() != u']') return "a key line must end with ']'";
        *path = line.substr(1, line.size() - 2);
        if (!path->empty() && (*path)[0] == u'-')
            return "deleting a key ([-...]) is not supported in this file";
        size_t sep = path->find(u'\\');
        std::u16string_view root = path->substr(0, sep);
        size_t root_index = RegistryHive::kRootCount;
        for (size_t r = 0; r < RegistryHive::kRootCount; ++r) {
            if (reg::EqualNames(root, RegistryHive::RootName(r))) root_index = r;
        }
        if (root_index == RegistryHive::kRootCount) {
            return "unknown root key \"" + reg::Utf8(root) +
                   "\" (expected HKEY_LOCAL_MACHINE, HKEY_USERS or HKEY_CURRENT_CONFIG)";
        }
        if (sort_key != nullptr) sort_key->assign(1, static_cast<char16_t>(u'0' + root_index));
        if (sep == std::u16string_view::npos) return {};
        std::u16string_view rest = path->substr(sep + 1);
        size_t depth = 0;
        while (true) {
            size_t end = rest.find(u'\\');
            std::u16string_view name = rest.substr(0, end);
            if (name.empty()) return "empty key name in the path";
            if (name.size() > reg::kMaxKeyNameChars) return "key name longer than 255 characters";
            if (!reg::IsValidKeyName(name)) return "key name with a control character";
            if (++depth > reg::kMaxDepth) return "keys nested more than 512 deep";
            if (sort_key != nullptr) {
                for (char16_t c : name) sort_key->push_back(reg::Upcase(c));
                sort_key->push_back(u'\x01');
            }
            if (end == std::u16string_view::npos) return {};
            rest = rest.substr(end + 1);
        }
    }

    // Makes every key the file names, in the hive's order. Made in the file's order, a key that
    // sorts before its siblings would move all of them up, and a file with many keys out of
    // order (written by hand or by another tool) would load in quadratic time. Lines that are
    // wrong are left for the reading proper, which reports the first of them.
    void MakeKeysInOrder() {
        std::vector<std::pair<std::u16string, std::u16string>> keys;  // sort key, path
        std::u16string line;
        std::u16string sort_key;
        while (NextLine(&line)) {
            std::u16string_view trimmed = Trim(line);
            std::u16string_view path;
            if (trimmed.empty() || trimmed[0] != u'[' || !KeyFault(trimmed, &path, &sort_key).empty())
                continue;
            keys.emplace_back(std::move(sort_key), path);
        }
        std::sort(keys.begin(), keys.end());
        for (const auto& [order, path] : keys) (void)hive_.CreateKey(path, false);
    }

    bool KeyLine(std::u16string_view line, size_t number) {
        std::u16string_view path;
        std::string fault = KeyFault(line, &path);
        if (!fault.empty()) return Fail(number, fault);
        RegistryHive::KeyId id = RegistryHive::kNoKey;
        reg::Status s = hive_.CreateKey(path, false, &id);
        if (!reg::Succeeded(s)) return Fail(number, "the key cannot be created");
        auto [it, fresh] = declared_.emplace(id, number);
        if (!fresh) {
            return Fail(number, "key [" + reg::Utf8(path) + "] appears twice (first on line " +
                                    std::to_string(it->second) + ")");
        }
        key_ = id;
        value_lines_.clear();
        return true;
    }

    // A quoted string at the start of `s`: unescapes \\ and \" and returns the text; `s` is
    // left after the closing quote.
    bool Quoted(std::u16string_view* s, size_t number, std::u16string* text) {
        text->clear();
        for (size_t i = 1; i < s->size(); ++i) {
            char16_t c = (*s)[i];
            if (c == u'"') {
                s->remove_prefix(i + 1);
                return true;
            }
            if (c == u'\\') {
                if (i + 1 >= s->size()) break;
                char16_t e = (*s)[++i];
                if (e != u'\\' && e != u'"') {
                    return Fail(number, "bad escape '\\" + reg::Utf8(std::u16string(1, e)) +
                                            "' in a string (only \\\\ and \\\" are allowed)");
                }
                text->push_back(e);
                continue;
            }
            if (c < 0x20 || c == 0x7F) return Fail(number, "control character in a string");
            text->push_back(c);
        }
        return Fail(number, "unterminated string");
    }

    static bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
        return s.size() >= prefix.size() && reg::EqualNames(s.substr(0, prefix.size()), prefix);
    }

    static int HexDigit(char16_t c) {
        if (c >= u'0' && c <= u'9') return c - u'0';
        if (c >= u'a' && c <= u'f') return c - u'a' + 10;
        if (c >= u'A' && c <= u'F') return c - u'A' + 10;
        return -1;
    }

    // 1..8 hex digits, the whole of `s`.
    static bool HexNumber(std::u16string_view s, uint32_t* v) {
        if (s.empty() || s.size() > 8) return false;
        *v = 0;
        for (char16_t c : s) {
            int d = HexDigit(c);
            if (d < 0) return false;
            *v = *v << 4 | static_cast<uint32_t>(d);
        }
        return true;
    }

    bool ValueLine(std::u16string_view line, size_t number) {
        if (key_ == RegistryHive::kNoKey) return Fail(number, "a value comes before any [key] line");
        std::u16string name;
        std::u16string_view rest = line;
        if (rest[0] == u'@') {
            rest.remove_prefix(1);
        } else if (rest[0] == u'"') {
            if (!Quoted(&rest, number, &name)) return false;
            if (name.size() > reg::kMaxValueNameChars) return Fail(number, "value name too long");
        } else {
            return Fail(number, "expected [key], \"name\"=value, @=value or a ; comment");
        }
        if (rest.empty() || rest[0] != u'=') return Fail(number, "expected '=' after the value name");
        rest.remove_prefix(1);

        RegValue value;
        if (!rest.empty() && rest[0] == u'"') {
            std::u16string text;
            if (!Quoted(&rest, number, &text)) return false;
            if (!rest.empty()) return Fail(number, "unexpected text after the string");
            value = {reg::kSz, reg::SzBytes(text)};
        } else if (StartsWithNoCase(rest, u"dword:")) {
            uint32_t dw;
            if (!HexNumber(rest.substr(6), &dw)) return Fail(number, "a dword needs 1 to 8 hex digits");
            value = {reg::kDword, reg::DwordBytes(dw)};
        } else if (StartsWithNoCase(rest, u"hex")) {
            rest.remove_prefix(3);
            value.type = reg::kBinary;
            if (!rest.empty() && rest[0] == u'(') {
                size_t close = rest.find(u')');
                if (close == std::u16string_view::npos ||
                    !HexNumber(rest.substr(1, close - 1), &value.type)) {
                    return Fail(number, "hex(N) needs a type number of 1 to 8 hex digits");
                }
                rest.remove_prefix(close + 1);
            }
            if (rest.empty() || rest[0] != u':') return Fail(number, "expected ':' after hex");
            rest.remove_prefix(1);
            if (!HexList(rest, &value.data)) return false;
        } else if (rest == u"-") {
            return Fail(number, "deleting a value (=-) is not supported in this file");
        } else {
            return Fail(number, "unknown kind of value data (expected \"text\", dword:, hex: or hex(N):)");
        }

        // A value named twice takes the place of the first rather than adding one; the file is
        // refused then, and the hive it was read into is dropped. The key's values were all set
        // from this block of lines, in order, so the first one's place gives its line.
        const RegKey* key = hive_.Key(key_);
        const size_t count = key->values().size();
        reg::Status s = hive_.SetValue(key_, name, value.type, value.data);
        if (s == reg::kInsufficientResources) return Fail(number, "value data too large");
        if (!reg::Succeeded(s)) return Fail(number, "the value cannot be set");
        if (key->values().size() == count) {
            size_t place = static_cast<size_t>(key->FindValue(name) - key->values().data());
            size_t first_line = place < value_lines_.size() ? value_lines_[place] : 0;
            return Fail(number, "value " + (name.empty() ? std::string("@") : "\"" + reg::Utf8(name) + "\"") +
                                    " appears twice in this key (first on line " +
                                    std::to_string(first_line) + ")");
        }
        value_lines_.push_back(number);
        return true;
    }

    // Bytes "xx,xx,..." that may continue over lines ending in a backslash, which it reads.
    bool HexList(std::u16string_view first, std::vector<uint8_t>* out) {
        std::u16string joined;
        // Where each line's part starts in `joined`, to name the right line in a message.
        std::vector<std::pair<size_t, size_t>> starts;
        std::u16string_view part = first;
        std::u16string next;
        while (true) {
            starts.emplace_back(joined.size(), line_number_);
            bool more = !part.empty() && part.back() == u'\\';
            if (more) part.remove_suffix(1);
            joined += part;
            if (!more) break;
            size_t last = line_number_;
            if (!NextLine(&next)) {
                return error_.ok ? Fail(last, "the hex data continues past the end of the file") : false;
            }
            part = Trim(next);
        }
        auto line_of = [&](size_t offset) {
            size_t line = starts.front().second;
            for (auto& [at, number] : starts) {
                if (at <= offset) line = number;
            }
            return line;
        };
        out->clear();
        if (joined.empty()) return true;
        size_t pos = 0;
        while (true) {
            size_t comma = joined.find(u',', pos);
            std::u16string_view item = Trim(
                std::u16string_view(joined).substr(pos, comma == std::u16string::npos ? comma : comma - pos));
            int hi = item.size() == 2 ? HexDigit(item[0]) : -1;
            int lo = item.size() == 2 ? HexDigit(item[1]) : -1;
            if (hi < 0 || lo < 0) {
                return Fail(line_of(pos),
                            "bad hex byte \"" + reg::Utf8(item) + "\" (expected two hex digits)");
            }
            out->push_back(static_cast<uint8_t>(hi << 4 | lo));
            if (comma == std::u16string::npos) return true;
            pos = comma + 1;
        }
    }

    std::string_view source_;
    RegistryHive& hive_;
    std::string_view text_;
    bool utf16_ = false;
    size_t at_ = 0;           // where the next line starts in text_
    size_t line_number_ = 0;  // of the line read last
    RegFileResult error_;
    RegistryHive::KeyId key_ = RegistryHive::kNoKey;
    std::map<RegistryHive::KeyId, size_t> declared_;
    // The line of each value of the current key, by its place in the key.
    std::vector<size_t> value_lines_;
};

RegFileResult Failure(std::string message) {
    RegFileResult r;
    r.ok = false;
    r.message = std::move(message);
    return r;
}

bool StartsWith(std::string_view bytes, std::string_view prefix) {
    return bytes.substr(0, prefix.size()) == prefix;
}

// What the first bytes of a file say about how it is stored: the form and the length of its
// byte-order mark, or (in `refused`) why we cannot read it. Longer marks are tried first: the
// UTF-32 little-endian mark begins with the UTF-16 one.
struct Encoding {
    RegFileForm form;
    size_t mark = 0;
    std::string refused;
};

Encoding DetectEncoding(std::string_view bytes, std::string_view source) {
    auto refuse = [&](std::string_view what) {
        Encoding e;
        e.refused = std::string(source) + " is " + std::string(what) +
                    ", which the registry file reader cannot read; save it as UTF-16 little-endian or UTF-8";
        return e;
    };
    if (StartsWith(bytes, std::string_view("\x00\x00\xFE\xFF", 4))) return refuse("UTF-32 big-endian");
    if (StartsWith(bytes, std::string_view("\xFF\xFE\x00\x00", 4))) return refuse("UTF-32 little-endian");
    if (StartsWith(bytes, "\xFE\xFF")) return refuse("UTF-16 big-endian");
    Encoding e;
    if (StartsWith(bytes, "\xFF\xFE")) {
        e.form.encoding = RegFileForm::Encoding::Utf16Le;
        e.mark = 2;
        if (bytes.size() % 2 != 0) {
            e.refused = std::string(source) +
                        " is not valid UTF-16 little-endian: it has an odd number of bytes, so its "
                        "last character is cut in half";
        }
        return e;
    }
    if (StartsWith(bytes, "\xEF\xBB\xBF")) {
        e.form.encoding = RegFileForm::Encoding::Utf8WithBom;
        e.mark = 3;
        return e;
    }
    // The header is ASCII: a zero byte beside its first letter is 16-bit text without a mark.
    if (bytes.size() >= 2 && (bytes[0] == '\0') != (bytes[1] == '\0')) {
        return refuse(bytes[1] == '\0' ? "UTF-16 little-endian without a byte-order mark"
                                       : "UTF-16 big-endian without a byte-order mark");
    }
    return e;
}

// Whether the file ends its lines in CR LF, judged by its first line; a file of one line gets
// what its encoding usually has.
bool UsesCrlf(std::string_view body, RegFileForm::Encoding encoding) {
    if (encoding == RegFileForm::Encoding::Utf16Le) {
        for (size_t i = 0; i + 1 < body.size(); i += 2) {
            if (body[i] == '\n' && body[i + 1] == '\0')
                return i >= 2 && body[i - 2] == '\r' && body[i - 1] == '\0';
        }
        return true;
    }
    size_t end = body.find('\n');
    return end != std::string_view::npos && end > 0 && body[end - 1] == '\r';
}

namespace fs = std::filesystem;

// Follows symbolic links from `path` (a chain too) to the name of what they point at, which
// need not exist yet; `path` itself when it is no link.
bool FollowLinks(const std::string& path, fs::path* target, std::string* error) {
    // The system's own limit on a chain; more is a loop.
    constexpr int kMaxLinks = 40;
    fs::path p = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        std::error_code ec;
        fs::file_status st = fs::symlink_status(p, ec);
        if (st.type() == fs::file_type::not_found || !fs::is_symlink(st)) {
            if (ec && st.type() != fs::file_type::not_found) {
                *error = p.string() + ": " + ec.message();
                return false;
            }
            *target = p;
            return true;
        }
        fs::path next = fs::read_symlink(p, ec);
        if (ec) {
            *error = p.string() + ": " + ec.message();
            return false;
        }
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    *error = path + ": too many symbolic links (a loop?)";
    return false;
}

// The folder a file sits in, for messages and checks.
fs::path FolderOf(const fs::path& file) {
    fs::path folder = file.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// How `path` reads in a message: with the file a link leads to.
std::string Named(const std::string& path, const fs::path& target) {
    return target == fs::path(path) ? path : path + " (a link to " + target.string() + ")";
}

}  // namespace

std::string FormatRegFile(const RegistryHive& hive) {
    std::string out(kRegFileHeader);
    out += "\n\n";
    for (size_t r = 0; r < RegistryHive::kRootCount; ++r) AppendKey(hive.root(r), false, &out);
    return out;
}

reg::Status FormatRegistryView(const RegistryHive& hive, std::string_view key_path, std::string* out) {
    out->clear();
    if (key_path.empty()) {
        for (size_t r = 0; r < RegistryHive::kRootCount; ++r) AppendKey(hive.root(r), true, out);
        return reg::kSuccess;
    }
    std::u16string path = reg::Utf16(key_path);
    size_t root;
    std::vector<std::u16string_view> names;
    reg::Status s = RegistryHive::ParsePath(path, &root, &names);
    if (!reg::Succeeded(s)) return s;
    const RegKey* key = hive.FindKey(path);
    if (key == nullptr) return reg::kNotFound;
    AppendKey(*key, true, out);
    return reg::kSuccess;
}

RegFileResult LoadRegText(std::string_view bytes, RegistryHive& hive, std::string_view source,
                          RegFileForm* form) {
    Encoding encoding = DetectEncoding(bytes, source);
    if (!encoding.refused.empty()) return Failure(std::move(encoding.refused));
    std::string_view body = bytes.substr(encoding.mark);
    encoding.form.crlf = UsesCrlf(body, encoding.form.encoding);
    RegistryHive fresh;
    Parser parser(source, fresh);
    RegFileResult result = parser.Run(body, encoding.form.encoding);
    if (result.ok) {
        hive.ReplaceContents(std::move(fresh));
        if (form != nullptr) *form = encoding.form;
    }
    return result;
}

RegFileResult LoadRegFile(const std::string& path, RegistryHive& hive, RegFileForm* form) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Failure(path + ": cannot be opened for reading");
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return Failure(path + ": read error");
    return LoadRegText(buffer.view(), hive, path, form);
}

std::string EncodeRegFile(std::string_view text, RegFileForm form) {
    std::string lines;
    if (form.crlf) {
        lines.reserve(text.size() + text.size() / 16);
        for (char c : text) {
            if (c == '\n') lines.push_back('\r');
            lines.push_back(c);
        }
        text = lines;
    }
    switch (form.encoding) {
        case RegFileForm::Encoding::Utf8:
            return std::string(text);
        case RegFileForm::Encoding::Utf8WithBom:
            return "\xEF\xBB\xBF" + std::string(text);
        case RegFileForm::Encoding::Utf16Le: {
            std::u16string units = reg::Utf16(text);
            std::string out;
            out.reserve(2 + units.size() * 2);
            out.append("\xFF\xFE");
            for (char16_t c : units) {
                out.push_back(static_cast<char>(c & 0xFF));
                out.push_back(static_cast<char>(c >> 8));
            }
            return out;
        }
    }
    return std::string(text);
}

RegFileResult SaveRegFile(const std::string& path, const RegistryHive& hive, RegFileForm form) {
    fs::path target;
    std::string error;
    if (!FollowLinks(path, &target, &error)) return Failure(error);
    std::string bytes = EncodeRegFile(FormatRegFile(hive), form);
    // Beside the file itself, so the rename stays in one file system and replaces the file,
    // not a link to it.
    std::string temp = target.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return Failure(temp + ": cannot be opened for writing");
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            return Failure(temp + ": write error");
        }
    }
    std::error_code ec;
    // The file keeps who may read and write it; a new one gets the usual for a new file.
    fs::file_status existing = fs::status(target, ec);
    if (!ec && fs::is_regular_file(existing)) fs::permissions(temp, existing.permissions(), ec);
    ec.clear();
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return Failure(Named(path, target) + ": cannot replace the file: " + ec.message());
    }
    return {};
}

RegFileResult RegistryFile::Refuse(RegFileResult r) {
    state_ = State::Refused;
    return r;
}

RegFileResult RegistryFile::Load(RegistryHive& hive) {
    existed_ = false;
    fs::path target;
    std::string error;
    if (!FollowLinks(path_, &target, &error)) return Refuse(Failure(error));
    target_ = target.string();
    const std::string named = Named(path_, target);

    std::error_code ec;
    fs::file_status st = fs::status(target, ec);
    const bool exists = st.type() != fs::file_type::not_found;
    if (ec && exists) return Refuse(Failure(named + ": " + ec.message()));
    if (fs::is_directory(st)) {
        return Refuse(Failure(named + " is a directory; the hive is kept in a file: name one inside it"));
    }
    if (exists && !fs::is_regular_file(st)) {
        return Refuse(Failure(named + " is not a regular file; the hive is kept in a plain file"));
    }

    // The hive is saved by writing a new file in this folder and renaming it over the old one:
    // a folder that does not allow that is found now, before any work that could not be kept.
    fs::path folder = FolderOf(target);
    fs::file_status folder_status = fs::status(folder, ec);
    if (folder_status.type() == fs::file_type::not_found) {
        return Refuse(Failure(named + ": the folder " + folder.string() + " does not exist"));
    }
    if (ec) return Refuse(Failure(named + ": the folder " + folder.string() + ": " + ec.message()));
    if (!fs::is_directory(folder_status)) {
        return Refuse(Failure(named + ": " + folder.string() + " is not a folder"));
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return Refuse(Failure(named + ": the folder " + folder.string() +
                              " is not writable, so the hive could not be saved there; make it writable "
                              "or keep the hive elsewhere"));
    }

    existed_ = exists;
    if (!exists) {
        form_ = RegFileForm{};
        state_ = State::Loaded;
        return {};
    }
    RegFileForm form;
    RegFileResult r = LoadRegFile(target_, hive, &form);
    if (!r.ok) return Refuse(std::move(r));
    form_ = form;
    state_ = State::Loaded;
    return r;
}

RegFileResult RegistryFile::Save(const RegistryHive& hive) {
    if (state_ == State::Refused) {
        return Failure(path_ + ": not saved, because the file could not be loaded; fix or remove it first");
    }
    if (state_ == State::NotLoaded) {
        return Failure(path_ + ": not saved, because it was never loaded");
    }
    // To the file Load found, so the hive goes back where it came from even through links.
    RegFileResult r = SaveRegFile(target_, hive, form_);
    if (r.ok) existed_ = true;
    return r;
}

}  // namespace sim
