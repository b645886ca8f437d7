// Steps that talk to a card's control device from the rig's user-mode process, through the same
// path the Manager takes.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "nelvo8/card_control.h"
#include "platform/user/io.h"
#include "sim/process.h"
#include "tools/rig/steps.h"

namespace rig {

namespace {

// Opens card `number`'s control device from a user process of the rig's rights, sends one
// request, closes the handle and ends the process.
kern::NtStatus Send(Rig& rig, uint32_t number, uint32_t code, const std::vector<uint8_t>& in,
                    uint32_t out_length, std::vector<uint8_t>* result, uint32_t* result_length) {
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\nelvo8Crd%03u", static_cast<unsigned>(number));
    sim::ProcessTable& table = sim::ProcessTable::For(rig.machine());
    sim::Process& process =
        table.Create("nelvo8-rig", sim::UserIdentity{rig.admin() ? "administrator" : "user", rig.admin()});
    std::vector<uint8_t> out(static_cast<size_t>(out_length));
    uint32_t returned = 0;
    kern::NtStatus status = 0;
    {
        sim::ProcessScope scope(process);
        user::Handle handle = user::kNullHandle;
        status = user::OpenDevice(std::string_view(name), &handle);
        if (kern::NtSuccess(status)) {
            status =
                user::DeviceIoControl(handle, static_cast<uint32_t>(code), in.empty() ? nullptr : in.data(),
                                      static_cast<uint32_t>(in.size()), out.empty() ? nullptr : out.data(),
                                      static_cast<uint32_t>(out.size()), &returned);
            user::CloseHandle(handle);
        } else {
            rig.out() << "cannot open " << name << "\n";
        }
    }
    table.End(process);
    *result = std::move(out);
    *result_length = returned;
    return status;
}

// ioctl N CODE HEXINPUT OUTLEN: one request from user mode, through the same path the
// Manager takes; the handle is opened for it and closed after it.
void Ioctl(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    Expect(call, 5, 5);
    uint64_t code = 0;
    uint64_t out_length = 0;
    const uint32_t number = CardNumber(w[1], 999);
    if (!ParseNumber(w[2], 0xFFFFFFFF, &code)) throw StepError{"'" + w[2] + "' is not a request code"};
    if (!ParseNumber(w[4], 65536, &out_length))
        throw StepError{"'" + w[4] + "' is not an answer length (0 to 65536)"};
    std::vector<uint8_t> in;
    if (w[3] != "-") {
        std::string hex;
        for (char c : w[3]) {
            if (c == ',') continue;
            if (!std::isxdigit(static_cast<unsigned char>(c)))
                throw StepError{"the input must be hex bytes, or -"};
            hex.push_back(c);
        }
        if (hex.size() % 2 != 0) throw StepError{"the input must be whole bytes (two hex digits each)"};
        for (size_t i = 0; i < hex.size(); i += 2)
            in.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    std::vector<uint8_t> out;
    uint32_t returned = 0;
    kern::NtStatus status = Send(rig, number, static_cast<uint32_t>(code), in,
                                 static_cast<uint32_t>(out_length), &out, &returned);
    std::ostringstream data;
    for (uint32_t i = 0; i < returned && i < out.size(); ++i) {
        data << std::hex << std::setw(2) << std::setfill('0') << static_cast<unsigned>(out[i]);
    }
    rig.out() << "status=" << Hex(status) << " length=" << returned << " data=" << data.str() << "\n";
}

void PrintClockNames(std::ostream& os, const std::vector<uint8_t>& out, uint32_t count) {
    os << " count=" << count;
    for (uint32_t i = 0; i < count && i < nelvo8::kClockSourceListMax; ++i) {
        const size_t at = nelvo8::kClockSourceNamesOffset + nelvo8::kClockSourceNameBytes * i;
        if (at + nelvo8::kClockSourceNameBytes > out.size()) break;
        const char* text = reinterpret_cast<const char*>(out.data() + at);
        os << "\n  source " << i << ": " << std::string(text, strnlen(text, nelvo8::kClockSourceNameBytes));
    }
}

void PrintClockStatus(std::ostream& os, const std::vector<uint8_t>& out) {
    uint32_t head[4];
    std::memcpy(head, out.data() + 8, sizeof head);
    os << " speed=" << head[0] << " selected=" << head[1] << " master=" << head[2] << " sync=0x" << std::hex
       << head[3] << std::dec;
    for (uint32_t i = 0; i < 4; ++i) {
        nelvo8::CardCtlClockStatusEntry e;
        std::memcpy(&e, out.data() + nelvo8::kClockStatusEntriesOffset + nelvo8::kClockStatusEntryBytes * i,
                    sizeof e);
        os << "\n  source " << i << ": locked=" << e.locked << " rate=" << e.rate << " state=" << e.state
           << " programmed=" << e.block.programmed << " input=" << e.block.input_type
           << " reported=" << e.block.reported;
    }
}

// ctl N NAME [ARGS]: a named request, its answer field by field.
void Ctl(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    if (w.size() < 3) throw StepError{"expected: " + Form(call.step)};
    const uint32_t number = CardNumber(w[1], 999);
    std::ostream& os = rig.out();
    const std::string& name = w[2];
    std::vector<int64_t> args;
    for (size_t i = 3; i < w.size(); ++i) args.push_back(ParseSigned(w[i]));
    auto put32 = [](std::vector<uint8_t>* b, int64_t v) {
        uint32_t u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(u >> (8 * i)));
    };
    auto get32 = [](const std::vector<uint8_t>& b, size_t at) {
        uint32_t u = 0;
        if (at + 4 <= b.size()) std::memcpy(&u, b.data() + at, 4);
        return u;
    };
    // Each number with the bytes it reads after the number and the answer it gives.
    struct Numbered {
        const char* name;
        bool command;
        uint32_t number;
        uint32_t data;
        uint32_t answer;
    };
    static const Numbered kNumbered[] = {
        {"QRY_CLOCK_SOURCE_NAMES", false, nelvo8::QRY_CLOCK_SOURCE_NAMES, 0,
         nelvo8::kQryClockSourceNamesBytes},
        {"QRY_CLOCK_STATUS", false, nelvo8::QRY_CLOCK_STATUS, 0, nelvo8::kQryClockStatusBytes},
        {"QRY_DMA_SETUP", false, nelvo8::QRY_DMA_SETUP, 0, nelvo8::kQryDmaSetupBytes},
        {"QRY_REGISTER_BLOCK", false, nelvo8::QRY_REGISTER_BLOCK, 12, nelvo8::kQryRegisterBlockBytes},
        {"QRY_REGISTER", false, nelvo8::QRY_REGISTER, 12, nelvo8::kQryRegisterBytes},
        {"QRY_ASIO_DEFAULT_CLOCK", false, nelvo8::QRY_ASIO_DEFAULT_CLOCK, 0,
         nelvo8::kQryAsioDefaultClockBytes},
        {"QRY_MIDI_OUT_SOURCE", false, nelvo8::QRY_MIDI_OUT_SOURCE, 0, nelvo8::kQryMidiOutSourceBytes},
        {"QRY_HARDWARE_ID", false, nelvo8::QRY_HARDWARE_ID, 0, nelvo8::kQryHardwareIdBytes},
        {"QRY_CARD_IDENT", false, nelvo8::QRY_CARD_IDENT, 0, nelvo8::kQryCardIdentBytes},
        {"CMD_STREAM_PRESENT", true, nelvo8::CMD_STREAM_PRESENT, 16, nelvo8::kCmdStreamPresentBytes},
        {"CMD_STREAM_STATE", true, nelvo8::CMD_STREAM_STATE, 40, nelvo8::kCmdStreamStateBytes},
        {"CMD_DMA_SETUP", true, nelvo8::CMD_DMA_SETUP, 16, 0},
        {"CMD_REGISTER_BLOCK", true, nelvo8::CMD_REGISTER_BLOCK, nelvo8::kCmdRegisterBlockBytes, 0},
        {"CMD_REGISTER", true, nelvo8::CMD_REGISTER, 12, 0},
        {"CMD_ASIO_DEFAULT_CLOCK", true, nelvo8::CMD_ASIO_DEFAULT_CLOCK, 4, 0},
        {"CMD_MIDI_OUT_SOURCE", true, nelvo8::CMD_MIDI_OUT_SOURCE, 8, 0},
        {"CMD_TEST_TDM_GROUP", true, nelvo8::CMD_TEST_TDM_GROUP, 8, nelvo8::kCmdTestTdmGroupBytes},
        {"CMD_SET_TDM_GROUP", true, nelvo8::CMD_SET_TDM_GROUP, 8, 0},
        {"CMD_GET_PAIR_SOURCE", true, nelvo8::CMD_GET_PAIR_SOURCE, 8, nelvo8::kCmdGetPairSourceBytes},
        {"CMD_SET_PAIR_SOURCE", true, nelvo8::CMD_SET_PAIR_SOURCE, 8, 0},
    };
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    uint32_t returned = 0;
    const uint32_t n = number;
    if (name == "CARDCTL_GET_VERSION" || name == "CARDCTL_QUERY_CONFIGURABLE") {
        if (!args.empty()) throw StepError{name + " takes no arguments"};
        const bool version = name == "CARDCTL_GET_VERSION";
        kern::NtStatus st =
            Send(rig, n, version ? nelvo8::CARDCTL_GET_VERSION : nelvo8::CARDCTL_QUERY_CONFIGURABLE, in,
                 version ? 2 : 4, &out, &returned);
        os << "status=" << Hex(st);
        if (kern::NtSuccess(st)) {
            const uint32_t v =
                version && out.size() >= 2 ? static_cast<uint32_t>(out[0] | out[1] << 8) : get32(out, 0);
            os << (version ? " version=0x" : " configurable=") << std::hex << v << std::dec;
        }
        os << "\n";
        return;
    }
    if (name == "CARDCTL_GET_MIXER_VALUE" || name == "CARDCTL_SET_MIXER_VALUE") {
        const bool set = name == "CARDCTL_SET_MIXER_VALUE";
        if (args.size() != (set ? 5u : 4u)) {
            throw StepError{name +
                            (set ? " takes TARGET INDEX KIND SUB VALUE" : " takes TARGET INDEX KIND SUB")};
        }
        put32(&in, 0);
        for (int64_t a : args) put32(&in, a);
        kern::NtStatus st =
            Send(rig, n, set ? nelvo8::CARDCTL_SET_MIXER_VALUE : nelvo8::CARDCTL_GET_MIXER_VALUE, in, 8, &out,
                 &returned);
        os << "status=" << Hex(st);
        if (kern::NtSuccess(st)) {
            os << " result=" << static_cast<int32_t>(get32(out, 0))
               << " value=" << static_cast<int32_t>(get32(out, 4));
        }
        os << "\n";
        return;
    }
    // Raw access for administrators; the rig's process ends after the request, and what was
    // mapped for it goes with it.
    if (name == "CARDCTL_ALLOC_SHARED_BUFFER" || name == "CARDCTL_MAP_REGISTERS") {
        const bool alloc = name == "CARDCTL_ALLOC_SHARED_BUFFER";
        if (args.size() != 1) throw StepError{name + (alloc ? " takes SIZE" : " takes WINDOW")};
        if (alloc) {
            nelvo8::CardCtlSharedBuffer q{};
            q.size = static_cast<uint32_t>(args[0]);
            in.assign(reinterpret_cast<const uint8_t*>(&q), reinterpret_cast<const uint8_t*>(&q) + sizeof q);
        } else {
            const nelvo8::CardCtlRegisterWindow q{0, static_cast<uint32_t>(args[0])};
            in.assign(reinterpret_cast<const uint8_t*>(&q), reinterpret_cast<const uint8_t*>(&q) + sizeof q);
        }
        const uint32_t answer =
            alloc ? sizeof(nelvo8::CardCtlSharedBuffer) : sizeof(nelvo8::CardCtlRegisterAddress);
        kern::NtStatus st =
            Send(rig, n, alloc ? nelvo8::CARDCTL_ALLOC_SHARED_BUFFER : nelvo8::CARDCTL_MAP_REGISTERS, in,
                 answer, &out, &returned);
        os << "status=" << Hex(st);
        if (kern::NtSuccess(st) && returned == answer) {
            if (alloc) {
                nelvo8::CardCtlSharedBuffer a;
                std::memcpy(&a, out.data(), sizeof a);
                os << " size=" << a.size << " logical=0x" << std::hex << a.logical_address << std::dec
                   << " owner=" << a.owner_process;
            } else {
                os << " mapped";
            }
        }
        os << "\n";
        return;
    }
    for (const Numbered& q : kNumbered) {
        if (name != q.name) continue;
        // The arguments fill the words after the number (A, B, C, then data words).
        const size_t words = q.data > 12 ? q.data / 4 : 3;
        if (args.size() > words) {
            throw StepError{name + " takes at most " + std::to_string(words) + " arguments (A B C" +
                            (words > 3 ? " and data words)" : ")")};
        }
        put32(&in, q.number);
        for (size_t i = 0; i < words; ++i) put32(&in, i < args.size() ? args[i] : 0);
        kern::NtStatus st = Send(rig, n, q.command ? nelvo8::CARDCTL_COMMAND : nelvo8::CARDCTL_QUERY, in,
                                 8 + q.answer, &out, &returned);
        os << "status=" << Hex(st);
        if (kern::NtSuccess(st)) {
            const uint32_t length = get32(out, 4);
            os << " result=" << static_cast<int32_t>(get32(out, 0)) << " length=" << length;
            if (q.number == nelvo8::QRY_CLOCK_SOURCE_NAMES && !q.command && length > 0) {
                PrintClockNames(os, out, get32(out, 8));
            } else if (q.number == nelvo8::QRY_CLOCK_STATUS && !q.command && length > 0) {
                PrintClockStatus(os, out);
            } else {
                for (uint32_t k = 0; k * 4 < length && k < 32; ++k) {
                    os << " word" << k << "=0x" << std::hex << get32(out, 8 + 4 * k) << std::dec;
                }
            }
        }
        os << "\n";
        return;
    }
    throw StepError{"unknown request '" + name +
                    "' (CARDCTL_GET_VERSION, CARDCTL_QUERY_CONFIGURABLE, "
                    "CARDCTL_GET_MIXER_VALUE, CARDCTL_SET_MIXER_VALUE, CARDCTL_ALLOC_SHARED_BUFFER, "
                    "CARDCTL_MAP_REGISTERS, QRY_..., CMD_...)"};
}

const Step kSteps[] = {
    {"ioctl", "N CODE HEXINPUT OUTLEN",
     "a raw request to card N's control device; HEXINPUT in hex, - for none", Ioctl},
    {"ctl", "N NAME [ARGS]", "a request by name (CARDCTL_..., QRY_..., CMD_...), its answer by field", Ctl},
};

}  // namespace

StepFamily ControlSteps() {
    return {kSteps, nullptr};
}

}  // namespace rig
