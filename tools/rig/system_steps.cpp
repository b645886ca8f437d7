// Steps on the machine's software beside the cards: the driver loaded and unloaded on its own,
// the user processes a script keeps across steps, and the names the kernel holds.
#include <algorithm>
#include <iostream>
#include <string>

#include "driver/core/globals.h"
#include "platform/kernel/inspect/devices.h"
#include "sim/machine.h"
#include "sim/process.h"
#include "sim/registry_names.h"
#include "tools/rig/steps.h"
#include "tools/rig/user_process.h"

namespace rig {

bool ValidProcessName(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

namespace {

// process start NAME [--admin], process end NAME
void ProcessStart(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    Expect(call, 3, 4);
    const std::string& name = w[2];
    bool admin = rig.admin();
    if (w.size() == 4) {
        if (w[3] != "--admin") throw StepError{"expected: " + Form(call.step)};
        admin = true;
    }
    if (!ValidProcessName(name))
        throw StepError{"'" + name + "' is not a process name (1 to 32 letters, digits, - and _)"};
    if (rig.processes().count(name) != 0) throw StepError{"process " + name + " is already running"};
    auto p = std::make_unique<UserProcess>();
    p->name = name;
    p->process = &sim::ProcessTable::For(rig.machine())
                      .Create(name, sim::UserIdentity{admin ? "administrator" : "user", admin});
    rig.out() << "process " << name << " started (id " << p->process->id() << ", "
              << (admin ? "administrator" : "user") << ")\n";
    rig.processes().emplace(name, std::move(p));
}

void ProcessEnd(Rig& rig, const StepCall& call) {
    Expect(call, 3, 3);
    const std::string& name = call.words[2];
    auto it = rig.processes().find(name);
    if (it == rig.processes().end()) throw StepError{"there is no process " + name};
    const uint32_t id = it->second->process->id();
    const size_t handles = it->second->handles.size();
    rig.EndProcess(name);
    rig.out() << "process " << name << " ended (id " << id << "), " << handles
              << (handles == 1 ? " handle" : " handles") << " left for the system to close\n";
}

// What each process of the script holds: its handles, and the views the kernel placed into it.
void ShowProcesses(Rig& rig, const StepCall& call) {
    Expect(call, 2, 2);
    std::ostream& out = rig.out();
    if (rig.processes().empty()) out << "no processes (process start NAME)\n";
    for (const auto& [name, p] : rig.processes()) {
        out << "process " << name << " (id " << p->process->id() << ", "
            << (p->process->user().is_admin ? "administrator" : "user") << "): handles";
        if (p->handles.empty()) out << " none";
        for (const auto& [card, handle] : p->handles) out << " card " << card;
        size_t meters = 0;
        for (const auto& [card, record] : p->meters) {
            for (const nelvo8::CardCtlMeterEntry& e : record.entries) {
                if (e.slot_ref != 0) ++meters;
            }
        }
        out << ", meter entries attached " << meters << "\n";
        for (const sim::Mapping& m : p->process->mappings()) {
            out << "  view of " << m.length << " bytes, "
                << (m.protection == sim::Protection::ReadWrite ? "read-write" : "read-only") << ": " << m.note
                << "\n";
        }
    }
}

// load, unload: the driver on its own, the machine running on and the cards staying plugged.
void Load(Rig& rig, const StepCall& call) {
    Expect(call, 1, 1);
    if (rig.driver_loaded()) throw StepError{"the driver is already loaded"};
    const kern::NtStatus status = rig.TryLoadDriver();
    if (!rig.driver_loaded()) throw StepError{"the driver did not load (status " + Hex(status) + ")"};
    size_t cards = 0;
    for (const nelvo8::CardInstance* i = nelvo8::Globals()->cards; i != nullptr; i = i->next) ++cards;
    rig.out() << "loaded the driver: " << cards << (cards == 1 ? " card\n" : " cards\n");
}

void Unload(Rig& rig, const StepCall& call) {
    Expect(call, 1, 1);
    if (!rig.driver_loaded()) throw StepError{"the driver is not loaded"};
    // The system does not unload a driver whose devices a program holds open: the handle's
    // close would come to code that is gone.
    for (const auto& [name, p] : rig.processes()) {
        if (!p->handles.empty()) {
            throw StepError{"process " + name + " holds handles of the driver's devices (process end " +
                            name + " first)"};
        }
    }
    rig.UnloadDriver(false);
    rig.out() << "unloaded the driver\n";
}

// show links: every symbolic link of the kernel's object namespace, in the form a program opens
// it by, with what it leads to.
void ShowLinks(Rig& rig, const StepCall& call) {
    Expect(call, 2, 2);
    std::ostream& out = rig.out();
    const std::vector<kern::inspect::InterfaceInfo> interfaces = kern::inspect::Interfaces();
    bool any = false;
    for (const std::u16string& name : kern::inspect::ObjectNames()) {
        const std::u16string target = kern::inspect::LinkTarget(name);
        if (target.empty()) continue;
        any = true;
        // Links live in "\??\"; programs reach a device interface's by "\\?\" and others by "\\.\".
        const std::u16string_view rest =
            std::u16string_view(name).substr(name.rfind(u"\\??\\", 0) == 0 ? 4 : 0);
        const kern::inspect::InterfaceInfo* interface = nullptr;
        for (const auto& i : interfaces) {
            if (i.enabled && i.link == name) interface = &i;
        }
        out << (interface != nullptr ? "\\\\?\\" : "\\\\.\\") << sim::reg::Utf8(std::u16string(rest))
            << " -> " << sim::reg::Utf8(target);
        if (interface != nullptr) {
            out << " (interface of device " << kern::detail::PnpIndexOf(interface->pdo) << ")";
        }
        kern::DeviceObject* device = kern::inspect::ResolveDeviceName(name);
        if (device == nullptr || kern::inspect::DeviceDeletePending(device)) out << " (no device)";
        out << "\n";
    }
    if (!any) out << "no links\n";
}

const Step kSteps[] = {
    {"load", "", "load the driver (cards on the bus are brought up)", Load},
    {"unload", "", "unload the driver alone; the machine runs on, the cards stay plugged", Unload},
    {"process start", "NAME [--admin]",
     "a user process that keeps its handles across steps (ctl/ioctl ... @NAME)", ProcessStart},
    {"process end", "NAME", "end process NAME as a crash does: the system closes its handles", ProcessEnd},
    {"show processes", "", "the script's processes: their handles, meters and mapped views", ShowProcesses},
    {"show links", "", "the kernel's symbolic links and where they lead", ShowLinks},
};

}  // namespace

StepFamily SystemSteps() {
    return {kSteps, nullptr};
}

}  // namespace rig
