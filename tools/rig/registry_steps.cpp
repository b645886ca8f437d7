// Steps on the registry hive, the machine's disk.
#include <cctype>
#include <iostream>

#include "sim/machine.h"
#include "sim/reg_file.h"
#include "sim/registry_hive.h"
#include "sim/registry_names.h"
#include "tools/rig/rig.h"
#include "tools/rig/steps.h"

namespace rig {

namespace {

// Parses TYPE:VALUE into a registry type and its bytes.
bool ParseTypedValue(const std::string& text, uint32_t* type, std::vector<uint8_t>* data,
                     std::string* error) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        *error = "the value must be written TYPE:VALUE (sz, expand_sz, multi_sz, dword, qword, binary, none)";
        return false;
    }
    std::string kind = text.substr(0, colon);
    std::string rest = text.substr(colon + 1);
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
            size_t sep = rest.find("\\0", start);
            items.push_back(sim::reg::Utf16(rest.substr(start, sep - start)));
            if (sep == std::string::npos) break;
            start = sep + 2;
        }
        if (rest.empty()) items.clear();
        *type = sim::reg::kMultiSz;
        *data = sim::reg::MultiSzBytes(items);
        return true;
    }
    if (kind == "dword" || kind == "qword") {
        uint64_t v = 0;
        uint64_t max = kind == "dword" ? 0xFFFFFFFFull : ~0ull;
        if (!ParseNumber(rest, max, &v)) {
            *error = "'" + rest + "' is not a " + kind + " number (decimal, or 0x followed by hex digits)";
            return false;
        }
        *type = kind == "dword" ? sim::reg::kDword : sim::reg::kQword;
        *data = kind == "dword" ? sim::reg::DwordBytes(static_cast<uint32_t>(v)) : sim::reg::QwordBytes(v);
        return true;
    }
    if (kind == "binary" || kind == "none") {
        std::string hex;
        for (char c : rest) {
            if (c == ',' || c == ' ') continue;
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                *error = "binary data must be hex bytes such as 01,02,ff";
                return false;
            }
            hex.push_back(c);
        }
        if (hex.size() % 2 != 0) {
            *error = "binary data must be whole bytes (two hex digits each)";
            return false;
        }
        data->clear();
        for (size_t i = 0; i < hex.size(); i += 2) {
            data->push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        *type = kind == "binary" ? sim::reg::kBinary : sim::reg::kNone;
        return true;
    }
    *error = "unknown value type '" + kind + "' (sz, expand_sz, multi_sz, dword, qword, binary, none)";
    return false;
}

// set KEY NAME TYPE:VALUE, where the value is the rest of the line as written.
void Set(Rig& rig, const StepCall& call) {
    const std::string& text = call.text;
    std::string error;
    // Words up to NAME, then the raw rest of the line.
    size_t pos = 0;
    std::vector<std::string> head;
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
        throw StepError{"cannot set " + head[2] + " in '" + head[1] + "' (" + Hex(s) + ")"};
    }
}

void ShowRegistry(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    Expect(call, 2, 3);
    std::string view;
    std::string key = w.size() == 3 ? w[2] : "";
    sim::reg::Status s = sim::FormatRegistryView(rig.machine().hive(), key, &view);
    if (!sim::reg::Succeeded(s)) throw StepError{"no registry key '" + key + "' (" + Hex(s) + ")"};
    rig.out() << view;
}

void Notes(std::ostream& out) {
    out << "value types of set: sz:TEXT  expand_sz:TEXT  multi_sz:A\\0B  dword:N  qword:N  (N decimal or 0x "
           "hex)\n"
           "                    binary:01,02,ff  none:\n";
}

const Step kSteps[] = {
    {"set", "KEY NAME TYPE:VALUE", "set a registry value (the rest of the line; NAME @ for the default)",
     Set},
    {"show registry", "[KEY]", "the hive, or the subtree of KEY, in the export text format", ShowRegistry},
};

}  // namespace

StepFamily RegistrySteps() {
    return {kSteps, Notes};
}

}  // namespace rig
