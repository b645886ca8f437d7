// Steps on the registry hive, the machine's disk.
#include <cctype>
#include <iostream>
#include <string_view>

#include "sim/machine.h"
#include "sim/reg_file.h"
#include "sim/registry_hive.h"
#include "sim/registry_names.h"
#include "tools/rig/rig.h"
#include "tools/rig/steps.h"

namespace rig {

namespace {

// A decimal written with a zero in front ("010"): some read it as octal, some as decimal, and
// "0x" was perhaps meant; refused rather than guessed.
bool LeadingZero(const std::string& text) {
    // Only all-digit text of two or more characters counts here, so "0", "0x10" and "-05" pass on
    // to the number parser, while "010" and "00" are caught.
    return text.size() > 1 && text[0] == '0' && text.find_first_not_of("0123456789") == std::string::npos;
}

// Bytes as the export text writes them, "01,02,ff" (an item may be one digit: "a,b" is two
// bytes), or hex digits in pairs with no separator, "0102ff". Blanks around an item are allowed.
bool ParseBytes(const std::string& text, std::vector<uint8_t>* data, std::string* error) {
    // Maps one hex digit to 0..15 and anything else to -1, which the checks below treat as a
    // refusal.
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    data->clear();
    std::string_view all = trim(text);
    // Empty or all-blank text is valid and gives zero bytes, as in "binary:" or "none:" with
    // nothing after the colon.
    if (all.empty()) return true;
    // Whether the text holds any comma decides the mode for every item. With commas, each item is
    // one byte of one or two digits. Without commas, the single item is split into pairs.
    const bool listed = all.find(',') != std::string_view::npos;
    size_t start = 0;
    for (;;) {
        size_t comma = all.find(',', start);
        // When no comma remains, npos as the length takes the rest of the text. Otherwise the item
        // ends just before the comma, and blanks around it are trimmed.
        std::string_view item =
            trim(all.substr(start, comma == std::string_view::npos ? comma : comma - start));
        // Without commas, more than two digits can only be whole pairs; one or two are one byte.
        const bool pairs = !listed && item.size() > 2;
        for (char c : item) {
            if (digit(c) < 0) {
                *error = "binary data must be hex bytes separated by commas, such as 01,02,ff ('" +
                         std::string(item) + "' is not one)";
                return false;
            }
        }
        // An empty item comes from doubled or trailing commas, as in "01,,02" or "01,".
        if (item.empty() || (listed && item.size() > 2)) {
            *error = "binary data must be hex bytes of one or two digits separated by commas, such as "
                     "01,02,ff ('" +
                     std::string(item) + "' is not one)";
            return false;
        }
        // For example "0102ff" splits into 01, 02 and ff, but "102ff" is refused because its first
        // digit could belong to either neighbour.
        if (pairs && item.size() % 2 != 0) {
            std::string message(1, '\'');
            message += item;
            message +=
                "' has an odd number of hex digits, so its bytes are ambiguous; separate them with commas "
                "(such as 1,02,ff)";
            *error = std::move(message);
            return false;
        }
        // The step is the number of digits per byte: 2 in pair mode, otherwise the item's whole
        // size, so the inner loop runs once and "a" gives 0x0a.
        const size_t step = pairs ? 2 : item.size();
        for (size_t i = 0; i < item.size(); i += step) {
            int v = 0;
            // Each digit shifts the value left by four bits, so "f" then "e" builds 0xfe.
            for (size_t k = i; k < i + step; ++k) v = v << 4 | digit(item[k]);
            data->push_back(static_cast<uint8_t>(v));
        }
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

// Parses TYPE:VALUE into a registry type and its bytes.
bool ParseTypedValue(const std::string& text, uint32_t* type, std::vector<uint8_t>* data,
                     std::string* error) {
    // Only the first colon splits, so the value may itself contain colons, as in "sz:C:\dir".
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        *error = "the value must be written TYPE:VALUE (sz, expand_sz, multi_sz, dword, qword, binary, none)";
        return false;
    }
    std::string kind = text.substr(0, colon);
    std::string rest = text.substr(colon + 1);
    // The type name matches whatever its case, so "DWORD:1" works; the value part is left as
    // written.
    for (auto& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (kind == "sz" || kind == "expand_sz") {
        *type = kind == "sz" ? sim::reg::kSz : sim::reg::kExpandSz;
        *data = sim::reg::SzBytes(sim::reg::Utf16(rest));
        return true;
    }
    if (kind == "multi_sz") {
        std::vector<std::u16string> items;
        size_t start = 0;
        for (;;) {
            // The separator is the two characters backslash and zero, not a NUL byte. "A\0B" gives
            // the items A and B, and a trailing "\0" adds an empty item.
            size_t sep = rest.find("\\0", start);
            items.push_back(sim::reg::Utf16(rest.substr(start, sep - start)));
            if (sep == std::string::npos) break;
            start = sep + 2;
        }
        // Without this, empty text would give one empty string instead of an empty list.
        if (rest.empty()) items.clear();
        *type = sim::reg::kMultiSz;
        *data = sim::reg::MultiSzBytes(items);
        return true;
    }
    if (kind == "dword" || kind == "qword") {
        uint64_t v = 0;
        // This is the upper bound handed to ParseNumber, so "dword:0x100000000" is refused while
        // the same text as a qword is taken.
        uint64_t max = kind == "dword" ? 0xFFFFFFFFull : ~0ull;
        // This is checked before ParseNumber, which also refuses leading zeros, so that this case
        // gets a message naming both readings. For example "007" suggests 0x7 or 7, and "000"
        // suggests 0x0 or 0.
        if (LeadingZero(rest)) {
            size_t first = rest.find_first_not_of('0');
            std::string digits = first == std::string::npos ? "0" : rest.substr(first);
            *error = "'" + rest + "' is not a " + kind + " number: a leading zero is ambiguous: write 0x" +
                     digits + " for hex or drop the zero (" + digits + ")";
            return false;
        }
        if (!ParseNumber(rest, max, &v)) {
            *error = "'" + rest + "' is not a " + kind + " number (decimal, or 0x followed by hex digits)";
            return false;
        }
        *type = kind == "dword" ? sim::reg::kDword : sim::reg::kQword;
        *data = kind == "dword" ? sim::reg::DwordBytes(static_cast<uint32_t>(v)) : sim::reg::QwordBytes(v);
        return true;
    }
    if (kind == "binary" || kind == "none") {
        // none takes the same byte syntax as binary; only the stored type differs.
        if (!ParseBytes(rest, data, error)) return false;
        *type = kind == "binary" ? sim::reg::kBinary : sim::reg::kNone;
        return true;
    }
    *error = "unknown value type '" + kind + "' (sz, expand_sz, multi_sz, dword, qword, binary, none)";
    return false;
}

// set KEY NAME TYPE:VALUE, where the value is the rest of the line as written.
void Set(Rig& rig, const StepCall& call) {
    // The raw line is scanned again instead of using the split words, because the value must keep
    // its spaces, quotes and backslashes exactly as typed.
    const std::string& text = call.text;
    std::string error;
    // Words up to NAME, then the raw rest of the line.
    size_t pos = 0;
    std::vector<std::string> head;
    // Three words are read: the step word "set" itself, then KEY, then NAME. Each is either a run
    // of non-blanks or a quoted string.
    for (int i = 0; i < 3; ++i) {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
        size_t start = pos;
        if (pos < text.size() && text[pos] == '"') {
            ++pos;
            while (pos < text.size() && !(text[pos] == '"' && text[pos - 1] != '\\')) ++pos;
            if (pos >= text.size()) throw StepError{"unterminated quote"};
            ++pos;
        } else {
            while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
        }
        std::vector<std::string> one;
        // Each word goes through SplitWords to remove its quotes. On a line with fewer than three
        // words, the slice is empty, gives no word and leads to the form error.
        if (!SplitWords(text.substr(start, pos - start), &one, &error)) throw StepError{error};
        if (one.size() != 1) throw StepError{"expected: " + Form(call.step)};
        head.push_back(one[0]);
    }
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    std::string value = text.substr(pos);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    if (value.empty()) throw StepError{"expected: " + Form(call.step)};
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (!ParseTypedValue(value, &type, &data, &error)) throw StepError{error};
    // "@" names the key's default value, as in the export text.
    std::string name = head[2] == "@" ? "" : head[2];
    sim::reg::Status s = rig.machine().hive().SetValue(head[1], name, type, data);
    if (!sim::reg::Succeeded(s)) {
        // The message shows NAME as written, so a default value appears as "@".
        throw StepError{"cannot set " + head[2] + " in '" + head[1] + "' (" + Hex(s) + ")"};
    }
}

void ShowRegistry(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    Expect(call, 2, 3);
    std::string view;
    // With only the two words "show registry", an empty key is passed, which the help line
    // describes as the whole hive.
    std::string key = w.size() == 3 ? w[2] : "";
    sim::reg::Status s = sim::FormatRegistryView(rig.machine().hive(), key, &view);
    if (!sim::reg::Succeeded(s)) throw StepError{"no registry key '" + key + "' (" + Hex(s) + ")"};
    rig.out() << view;
}

void Notes(std::ostream& out) {
    out << "value types of set: sz:TEXT  expand_sz:TEXT  multi_sz:A\\0B  dword:N  qword:N  (N decimal or 0x "
           "hex)\n"
           "                    binary:01,02,ff (bytes of 1 or 2 hex digits, or pairs: 0102ff)  none:\n";
}

// Each row gives the step's words, its synopsis, its help line and its handler. Form joins the
// first two, and FindStep matches calls against the words.
const Step kSteps[] = {
    {"set", "KEY NAME TYPE:VALUE", "set a registry value (the rest of the line; NAME @ for the default)",
     Set},
    {"show registry", "[KEY]", "the hive, or the subtree of KEY, in the export text format", ShowRegistry},
};

}  // namespace

StepFamily RegistrySteps() {
    // The notes function is printed by Usage after every step line of every family.
    return {kSteps, Notes};
}

}  // namespace rig
