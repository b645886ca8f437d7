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
#include "sim/machine.h"
#include "sim/process.h"
#include "tools/rig/steps.h"
#include "tools/rig/user_process.h"

namespace rig {

namespace {

// Who a request comes from: a process the script started (a line ending in @NAME), which opens
// its handle of a card at its first request there and keeps it until it ends; or, without a
// name, a process of the rig's rights made for this request alone, which closes its handle and
// ends after it, so that what was attached or mapped for it goes at once.
class Sender {
public:
    // An empty name picks no process yet; Process() makes one at the first Send. A named process
    // must already be in the rig's table, otherwise the step fails before any request goes out.
    Sender(Rig& rig, const std::string& name) : rig_(rig) {
        if (name.empty()) return;
        auto it = rig.processes().find(name);
        if (it == rig.processes().end())
            throw StepError{"there is no process " + name + " (process start " + name + ")"};
        // The process is borrowed from the rig. The destructor neither closes its handles nor ends
        // it, so the handles it opens carry over to later steps.
        process_ = it->second.get();
    }
    ~Sender() {
        // Only a process this sender made is torn down. A borrowed process is left alone, and so
        // is a sender that never sent, whose own_.process is still null.
        if (process_ != &own_ || own_.process == nullptr) return;
        {
            // The handles are closed while their own process is the current one, and only then is
            // the process ended.
            sim::ProcessScope scope(*own_.process);
            for (const auto& [card, handle] : own_.handles) user::CloseHandle(handle);
        }
        sim::ProcessTable::For(rig_.machine()).End(*own_.process);
    }
    // Copying is disabled because process_ can point at this object's own own_, which a copy would
    // not own.
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Sends one request to card `number`'s control device; a card whose device cannot be opened
    // fails the step.
    kern::NtStatus Send(uint32_t number, uint32_t code, const void* in, uint32_t in_length, void* out,
                        uint32_t out_length, uint32_t* returned) {
        UserProcess& p = Process();
        sim::ProcessScope scope(*p.process);
        auto it = p.handles.find(number);
        // A card's device is opened once per process, at its first request to that card, and the
        // handle is reused after that. For example, card 7 opens \\.\nelvo8Crd007.
        if (it == p.handles.end()) {
            char name[32];
            std::snprintf(name, sizeof name, "\\\\.\\nelvo8Crd%03u", static_cast<unsigned>(number));
            user::Handle handle = user::kNullHandle;
            const kern::NtStatus status = user::OpenDevice(std::string_view(name), &handle);
            // A failed open throws before any handle is stored, so the process's next request to
            // that card tries the open again.
            if (!kern::NtSuccess(status)) {
                throw StepError{std::string("cannot open ") + name + " (status " + Hex(status) + ")"};
            }
            it = p.handles.emplace(number, handle).first;
        }
        *returned = 0;
        return user::DeviceIoControl(it->second, code, in, in_length, out, out_length, returned);
    }
    kern::NtStatus Send(uint32_t number, uint32_t code, const std::vector<uint8_t>& in, uint32_t out_length,
                        std::vector<uint8_t>* result, uint32_t* result_length) {
        // The answer buffer is out_length zero bytes. An empty input or answer is passed as
        // nullptr with length 0, never as an empty vector's data pointer.
        result->assign(static_cast<size_t>(out_length), 0);
        return Send(number, code, in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size()),
                    result->empty() ? nullptr : result->data(), out_length, result_length);
    }

    // The meter record the process keeps for card `number`.
    nelvo8::CardCtlMeterRecord& Meters(uint32_t number) { return Process().meters[number]; }

private:
    UserProcess& Process() {
        if (process_ == nullptr) {
            // The own process is created once, under the name "nelvo8-rig", as administrator or as
            // user according to the rig's admin setting. Every later Send of this sender reuses
            // it.
            const bool admin = rig_.admin();
            own_.name.assign("nelvo8-rig");
            own_.process =
                &sim::ProcessTable::For(rig_.machine())
                     .Create(own_.name, sim::UserIdentity{admin ? "administrator" : "user", admin});
            process_ = &own_;
        }
        return *process_;
    }

    Rig& rig_;
    // Holds the process and handles of an unnamed sender; it stays empty when a named process is
    // borrowed.
    UserProcess own_;
    // Points at a rig-owned process or at own_; it stays null until the first Send of an unnamed
    // sender.
    UserProcess* process_ = nullptr;
};

// The words of a line without a last word "@NAME", and the NAME ("" when there is none).
std::vector<std::string> TakeSender(const std::vector<std::string>& words, std::string* name) {
    std::vector<std::string> w = words;
    name->clear();
    // A last word starting with '@' counts as the sender only when it is not the line's only word.
    // It must then pass ValidProcessName, or the step fails. For example, "ctl 3
    // CARDCTL_METER_READ @mon" gives the name "mon" and drops the last word.
    if (w.size() > 1 && !w.back().empty() && w.back()[0] == '@') {
        *name = w.back().substr(1);
        w.pop_back();
        if (!ValidProcessName(*name))
            throw StepError{"'@" + *name + "' names no process (@NAME after process start NAME)"};
    }
    return w;
}

// ioctl N CODE HEXINPUT OUTLEN [@NAME]: one request from user mode, through the same path the
// Manager takes.
void Ioctl(Rig& rig, const StepCall& call) {
    std::string sender_name;
    const std::vector<std::string> w = TakeSender(call.words, &sender_name);
    // After @NAME is removed, exactly five words must remain: ioctl, N, CODE, HEXINPUT and OUTLEN.
    if (w.size() != 5) throw StepError{"expected: " + Form(call.step)};
    uint64_t code = 0;
    uint64_t out_length = 0;
    const uint32_t number = CardNumber(w[1], 999);
    // CODE is parsed into 64 bits but capped at 0xFFFFFFFF, so the later cast to uint32_t loses
    // nothing.
    if (!ParseNumber(w[2], 0xFFFFFFFF, &code)) throw StepError{"'" + w[2] + "' is not a request code"};
    if (!ParseNumber(w[4], 65536, &out_length))
        throw StepError{"'" + w[4] + "' is not an answer length (0 to 65536)"};
    std::vector<uint8_t> in;
    // "-" sends no input. Commas are skipped so that bytes can be grouped, and any other non-hex
    // character fails the step. For example, "01,ff" sends 0x01 0xff, while "1ff" is refused
    // because its digit count is odd.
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
    // The sender is made only after all the parsing, so a malformed line never creates a process
    // or opens a card.
    Sender sender(rig, sender_name);
    kern::NtStatus status = sender.Send(number, static_cast<uint32_t>(code), in,
                                        static_cast<uint32_t>(out_length), &out, &returned);
    std::ostringstream data;
    // Only the bytes the driver reports are printed, and never past the buffer, even if it reports
    // more than was asked. A returned length of 3 with bytes 01 02 03 prints data=010203.
    for (uint32_t i = 0; i < returned && i < out.size(); ++i) {
        data << std::hex << std::setw(2) << std::setfill('0') << static_cast<unsigned>(out[i]);
    }
    rig.out() << "status=" << Hex(status) << " length=" << returned << " data=" << data.str() << "\n";
}

// Each name sits in a fixed slot at kClockSourceNamesOffset + i * kClockSourceNameBytes and is
// read only to the slot's end, so it needs no terminator. The loop stops at the driver's count, at
// the list maximum or at the end of the answer, whichever comes first.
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
    // The four words after the 8-byte result header are speed, selected, master and sync. They are
    // copied out, and each status entry below is copied too, instead of being read in place.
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

// CARDCTL_METER_ATTACH ENTRY..., CARDCTL_METER_READ, CARDCTL_METER_DETACH [ENTRY...]: the
// process sends the meter record it keeps for the card, as a control program does, and keeps
// what attach and detach answer (the entries it holds and their slot references).
void MeterRequest(std::ostream& os, Sender& sender, uint32_t card, const std::string& name,
                  const std::vector<int64_t>& args) {
    // Any name that is neither attach nor read is treated as a detach; Ctl passes only the three
    // meter names here.
    const bool attach = name == "CARDCTL_METER_ATTACH";
    const bool read = name == "CARDCTL_METER_READ";
    if (read && !args.empty()) throw StepError{name + " takes no arguments"};
    if (attach && args.empty()) throw StepError{name + " takes ENTRY... (0 to 39)"};
    // An entry out of range fails the step before anything is sent. An entry listed twice just
    // sets the same flag again.
    bool listed[nelvo8::kMeterEntries] = {};
    for (int64_t a : args) {
        if (a < 0 || a >= static_cast<int64_t>(nelvo8::kMeterEntries))
            throw StepError{std::to_string(a) + " is not a meter entry (0 to 39)"};
        listed[a] = true;
    }
    // kept refers to the process's stored record, so what is written to it below lasts into later
    // meter steps of the same process. request is a copy that is sent with attach flags added or
    // slot references cleared.
    nelvo8::CardCtlMeterRecord& kept = sender.Meters(card);
    nelvo8::CardCtlMeterRecord request = kept;
    // Only newly listed entries are flagged for attach; entries attached earlier go out with their
    // kept slot references. A detach with no entries leaves every kept reference in place, so it
    // releases all the entries the process holds.
    for (uint32_t e = 0; e < nelvo8::kMeterEntries; ++e) {
        if (attach && listed[e]) request.entries[e].attach_request = 1;
        // A detach of some entries sends the references of those alone.
        if (!attach && !read && !args.empty() && !listed[e]) request.entries[e].slot_ref = 0;
    }
    nelvo8::CardCtlMeterRecord answer{};
    uint32_t returned = 0;
    const uint32_t code = attach ? nelvo8::CARDCTL_METER_ATTACH
                          : read ? nelvo8::CARDCTL_METER_READ
                                 : nelvo8::CARDCTL_METER_DETACH;
    const kern::NtStatus st =
        sender.Send(card, code, &request, sizeof request, &answer, sizeof answer, &returned);
    os << "status=" << Hex(st);
    // A failed status or a short answer prints only the status and leaves kept unchanged.
    if (!kern::NtSuccess(st) || returned != sizeof answer) {
        os << "\n";
        return;
    }
    os << " result=" << answer.status << "\n";
    // The entries are neither printed nor stored unless the driver answers kCardCtlDone.
    if (answer.status != nelvo8::kCardCtlDone) return;
    bool any = false;
    for (uint32_t e = 0; e < nelvo8::kMeterEntries; ++e) {
        const nelvo8::CardCtlMeterEntry& a = answer.entries[e];
        if (read) {
            // A read prints only the entries that kept holds a slot for, whatever the answer
            // carries in the other entries.
            if (kept.entries[e].slot_ref == 0) continue;
            any = true;
            os << "  entry " << e << ": raw " << a.raw_peak << ", post-gain " << a.post_gain_peak
               << ", post-fader " << a.post_fader_peak << ", master " << a.master_peak << ", analog "
               << a.analog_peak << ", changed " << a.changed << ", state " << a.state << "\n";
        } else if (attach) {
            // After an attach, every entry of kept is replaced by the answer's, so the slot
            // references the driver returned are what later reads and detaches send. Entries
            // without an attach request are stored but not printed.
            kept.entries[e] = a;
            if (a.attach_request <= 0) continue;
            any = true;
            os << "  entry " << e << ": "
               << (a.state == nelvo8::kMeterEntryAttached ? "attached"
                   : a.state == nelvo8::kMeterEntryNoSlot ? "no free slot"
                                                          : "refused")
               << "\n";
        } else if (request.entries[e].slot_ref != 0) {
            // An entry counts as detached only when its state says so and its slot reference is
            // back to 0, and only then is it cleared from kept. Otherwise it stays and prints
            // "kept". Only entries whose reference went out in the request are reported.
            const bool detached = a.state == nelvo8::kMeterEntryDetached && a.slot_ref == 0;
            if (detached) kept.entries[e] = nelvo8::CardCtlMeterEntry{};
            any = true;
            os << "  entry " << e << ": " << (detached ? "detached" : "kept") << "\n";
        }
    }
    if (!any) os << "  no entry attached\n";
}

// ctl N REQUEST [ARGS] [@NAME]: a named request, its answer field by field.
void Ctl(Rig& rig, const StepCall& call) {
    std::string sender_name;
    const std::vector<std::string> w = TakeSender(call.words, &sender_name);
    if (w.size() < 3) throw StepError{"expected: " + Form(call.step)};
    const uint32_t number = CardNumber(w[1], 999);
    std::ostream& os = rig.out();
    const std::string& name = w[2];
    std::vector<int64_t> args;
    // Every word after REQUEST is parsed as a signed number up front, before the request is
    // chosen.
    for (size_t i = 3; i < w.size(); ++i) args.push_back(ParseSigned(w[i]));
    // Appends the value low byte first; a negative value wraps to its 32-bit form, so -1 becomes
    // ff ff ff ff.
    auto put32 = [](std::vector<uint8_t>* b, int64_t v) {
        uint32_t u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(u >> (8 * i)));
    };
    // A word past the end of the answer reads as 0, so a short answer prints zeros instead of
    // reading out of bounds.
    auto get32 = [](const std::vector<uint8_t>& b, size_t at) {
        uint32_t u = 0;
        if (at + 4 <= b.size()) std::memcpy(&u, b.data() + at, 4);
        return u;
    };
    // Each number with the bytes it reads after the number and the answer it gives.
    struct Numbered {
        const char* name;
        // Chooses whether the request goes out as CARDCTL_COMMAND or as CARDCTL_QUERY.
        bool command;
        uint32_t number;
        uint32_t data;
        // The answer bytes that follow the 8-byte result and length header; 0 asks for the header
        // alone.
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
    // The sender is resolved before the name is matched, but its own process is made only at the
    // first Send. An unknown request name therefore still checks @NAME but creates no process.
    Sender sender(rig, sender_name);
    if (name == "CARDCTL_METER_ATTACH" || name == "CARDCTL_METER_READ" || name == "CARDCTL_METER_DETACH") {
        MeterRequest(os, sender, n, name, args);
        return;
    }
    if (name == "CARDCTL_GET_VERSION" || name == "CARDCTL_QUERY_CONFIGURABLE") {
        if (!args.empty()) throw StepError{name + " takes no arguments"};
        const bool version = name == "CARDCTL_GET_VERSION";
        kern::NtStatus st =
            sender.Send(n, version ? nelvo8::CARDCTL_GET_VERSION : nelvo8::CARDCTL_QUERY_CONFIGURABLE, in,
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
        // A zero word comes first, then the four or five arguments, so GET sends 20 bytes and SET
        // sends 24. Both answers are 8 bytes: a signed result and then a signed value.
        put32(&in, 0);
        for (int64_t a : args) put32(&in, a);
        kern::NtStatus st =
            sender.Send(n, set ? nelvo8::CARDCTL_SET_MIXER_VALUE : nelvo8::CARDCTL_GET_MIXER_VALUE, in, 8,
                        &out, &returned);
        os << "status=" << Hex(st);
        if (kern::NtSuccess(st)) {
            os << " result=" << static_cast<int32_t>(get32(out, 0))
               << " value=" << static_cast<int32_t>(get32(out, 4));
        }
        os << "\n";
        return;
    }
    // Raw access for administrators; what is mapped for a request's own process goes when it
    // ends after the request, what a script's process maps stays until that process ends.
    if (name == "CARDCTL_ALLOC_SHARED_BUFFER" || name == "CARDCTL_MAP_REGISTERS") {
        const bool alloc = name == "CARDCTL_ALLOC_SHARED_BUFFER";
        // SIZE fills the shared-buffer record's size. WINDOW is the second field of the
        // register-window record, whose first field is sent as 0.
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
            sender.Send(n, alloc ? nelvo8::CARDCTL_ALLOC_SHARED_BUFFER : nelvo8::CARDCTL_MAP_REGISTERS, in,
                        answer, &out, &returned);
        os << "status=" << Hex(st);
        // The answer is decoded only when it fills the whole answer record; anything shorter
        // prints just the status.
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
        // The name must match a table entry exactly; a name that matches nothing falls through to
        // the error below.
        if (name != q.name) continue;
        // The arguments fill the words after the number (A, B, C, then data words).
        const size_t words = q.data > 12 ? q.data / 4 : 3;
        if (args.size() > words) {
            throw StepError{name + " takes at most " + std::to_string(words) + " arguments (A B C" +
                            (words > 3 ? " and data words)" : ")")};
        }
        put32(&in, q.number);
        // Arguments left out are sent as 0, so the input is always 4 + 4 * words bytes;
        // CMD_STREAM_STATE sends 44.
        for (size_t i = 0; i < words; ++i) put32(&in, i < args.size() ? args[i] : 0);
        // The answer is asked for as 8 bytes of result and length words, plus q.answer bytes of
        // data.
        kern::NtStatus st = sender.Send(n, q.command ? nelvo8::CARDCTL_COMMAND : nelvo8::CARDCTL_QUERY, in,
                                        8 + q.answer, &out, &returned);
        os << "status=" << Hex(st);
        if (kern::NtSuccess(st)) {
            // The length reported by the driver bounds the word dump below; the buffer size does
            // not.
            const uint32_t length = get32(out, 4);
            os << " result=" << static_cast<int32_t>(get32(out, 0)) << " length=" << length;
            // Clock names and clock status are decoded only for those two queries, and only when
            // the driver returns some data.
            if (q.number == nelvo8::QRY_CLOCK_SOURCE_NAMES && !q.command && length > 0) {
                PrintClockNames(os, out, get32(out, 8));
            } else if (q.number == nelvo8::QRY_CLOCK_STATUS && !q.command && length > 0) {
                PrintClockStatus(os, out);
            } else {
                // At most 32 words are printed, and a partial last word still counts: a length of
                // 6 prints word0 and word1.
                for (uint32_t k = 0; k * 4 < length && k < 32; ++k) {
                    os << " word" << k << "=0x" << std::hex << get32(out, 8 + 4 * k) << std::dec;
                }
            }
        }
        os << "\n";
        return;
    }
    // The error lists the requests that have their own handling and gives the table's names by
    // prefix only.
    throw StepError{"unknown request '" + name +
                    "' (CARDCTL_GET_VERSION, CARDCTL_QUERY_CONFIGURABLE, "
                    "CARDCTL_GET_MIXER_VALUE, CARDCTL_SET_MIXER_VALUE, CARDCTL_ALLOC_SHARED_BUFFER, "
                    "CARDCTL_MAP_REGISTERS, CARDCTL_METER_ATTACH, CARDCTL_METER_READ, CARDCTL_METER_DETACH, "
                    "QRY_..., CMD_...)"};
}

// One entry per step, in the same form as the clock steps: its words, its argument form, its help
// text and its handler.
const Step kSteps[] = {
    {"ioctl", "N CODE HEXINPUT OUTLEN [@NAME]",
     "a raw request to the driver's card N; HEXINPUT in hex, - for none", Ioctl},
    {"ctl", "N REQUEST [ARGS] [@NAME]",
     "a named request (CARDCTL_..., QRY_..., CMD_...) to the driver's card N, its answer by field", Ctl},
};

}  // namespace

// Hands out this file's table, with the second member left null.
StepFamily ControlSteps() {
    return {kSteps, nullptr};
}

}  // namespace rig
