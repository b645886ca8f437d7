// The rig's steps as one table, and what the files that fill it share.
//
// Every step a script can use is a row: the words a line starts with, the arguments that follow,
// one line of help and the handler that carries it out. The rows live with their family
// (machine, registry, cards, clock, mixer, control, MIDI, audio, ASIO), one file each; the runner in rig.cpp looks
// each line up in the table and --help is written from it, so a step cannot exist without being
// listed, nor be listed without existing.
//
// Adding a step: write its handler in its family's file and add a row to that file's table. Its
// "expected: ..." message comes from the row through Expect. A new family is a new file with its
// rows, a declaration below and one entry in Families() (rig.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/kernel/status.h"

namespace kern {
struct DriverObject;
}
namespace nelvo8 {
struct CardCore;
struct CardInstance;
}  // namespace nelvo8
namespace sim {
class CardModel;
class Machine;
}  // namespace sim

namespace rig {

// A malformed or failing step; the runner adds the line it came from.
struct StepError {
    std::string message;
};

class Rig;
struct Step;
struct UserProcess;

// One line of a script as its handler gets it.
struct StepCall {
    const Step& step;
    // Every word of the line, the step's own words first, so that words[1] is the first argument
    // of "plug" and words[2] that of "show card".
    const std::vector<std::string>& words;
    // The line as written, for a step that takes the rest of it raw (set).
    const std::string& text;
};

using StepHandler = void (*)(Rig& rig, const StepCall& call);

struct Step {
    const char* words;     // what the line starts with: "plug", "show card"
    const char* synopsis;  // the arguments after the words; "" for none
    const char* help;      // one line for --help
    StepHandler handler;
};

struct StepFamily {
    std::span<const Step> steps;
    // Lines --help adds after the steps about the words the family's steps take (the card's
    // knobs, the value types of set); nullptr for none.
    void (*notes)(std::ostream& out);
};

StepFamily MachineSteps();
StepFamily RegistrySteps();
StepFamily CardSteps();
StepFamily ClockSteps();
StepFamily MixerSteps();
StepFamily ControlSteps();
StepFamily SystemSteps();
StepFamily MidiSteps();
// Closes the MIDI streams and filters the midi steps opened (before the driver is unloaded).
void CloseMidiPrograms(Rig& rig);
StepFamily AudioSteps();
// Closes the wave streams and filters the audio steps opened (before the driver is unloaded).
void CloseAudioPrograms(Rig& rig);
StepFamily AsioSteps();
// Stops and closes the ASIO host the asio steps started (before the driver is unloaded).
void CloseAsioHost(Rig& rig);

// Runs the machine for `nanos` of simulated time, as the run step does: in slices, so that a
// stop request ends it where it stands and a long run reports progress; false when a stop cut it
// short. What the audio steps follow moves with it: a playing stream that played its file out
// closes, and the outputs a step asked for are written when the run ends.
bool RunMachine(Rig& rig, int64_t nanos);
// The audio steps' part of a run (audio_steps.cpp): before it, the slice length they need
// (`slice` or shorter), after every slice, and after the run.
void AudioBeforeRun(Rig& rig, int64_t nanos);
int64_t AudioSlice(Rig& rig, int64_t slice);
bool AudioAfterSlice(Rig& rig);
void AudioAfterRun(Rig& rig);

// Every family, in the order --help lists them.
std::span<const StepFamily> Families();

// The row the words of a line select: of the rows whose words begin the line, the one with the
// most words ("show card" over a shorter "show"); nullptr when none does.
const Step* FindStep(const std::vector<std::string>& words,
                     std::span<const StepFamily> families = Families());

// A step written out whole, "show card N": in --help and in "expected: ..." messages.
std::string Form(const Step& step);

// Throws "expected: FORM" unless the line has from `min` to `max` words, the step's own counted.
void Expect(const StepCall& call, size_t min, size_t max);

// What --help prints, and what a wrong command line is answered with. The card's knobs are read
// from a card plugged into a machine of Usage's own, so it is called while no other machine
// exists (Main answers before it builds the rig's).
std::string Usage();

// The simulated PC the steps act on, with the driver as part of its software.
class Rig {
public:
    Rig(bool realtime, bool admin, std::ostream& out, int processors = 1, uint64_t seed = 1);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    sim::Machine& machine() { return *machine_; }
    std::ostream& out() { return out_; }
    // Whether the rig's user-mode process has administrator rights.
    bool admin() const { return admin_; }

    // The driver is loaded at boot and unloaded at shutdown; the script's processes end at
    // shutdown before it goes, as the system ends programs before it unloads their drivers.
    // `shutdown` false unloads the driver alone (the unload step), the processes kept.
    bool LoadDriver();
    kern::NtStatus TryLoadDriver();
    void UnloadDriver(bool shutdown = true);
    bool driver_loaded() const { return driver_ != nullptr; }

    // Carries out one line; throws StepError for a malformed or failing step.
    void Execute(const std::string& text);

    // The driver's card `number`, with its core; throws when there is none.
    nelvo8::CardInstance* Instance(uint32_t number);
    // The driver's card `number` also while it has no core (stopped); nullptr when there is none.
    nelvo8::CardInstance* FindInstance(uint32_t number);
    // As Instance, and the card must be started.
    nelvo8::CardCore* Core(uint32_t number);
    // The model of the driver's card `number`, or nullptr when it left the bus.
    sim::CardModel* ModelOf(uint32_t number);

    // How far show events has read the driver's notifications.
    size_t& events_shown() { return events_shown_; }

    // Where a long step reports how far it got, for a person watching (standard error): it never
    // mixes with what the steps print.
    std::ostream* progress() const { return progress_; }
    void set_progress(std::ostream* progress) { progress_ = progress; }

    // The user processes the script started (process start), by name, while they run.
    std::map<std::string, std::unique_ptr<UserProcess>>& processes() { return processes_; }
    // Ends one of them as a crash does: the system closes what it left open.
    void EndProcess(const std::string& name);
    void EndProcesses();

private:
    std::ostream& out_;
    std::unique_ptr<sim::Machine> machine_;
    kern::DriverObject* driver_ = nullptr;
    size_t events_shown_ = 0;
    bool admin_ = false;
    std::ostream* progress_ = nullptr;
    std::map<std::string, std::unique_ptr<UserProcess>> processes_;
};

// ---- Helpers the families share ----

// A number no greater than `max`: decimal, or 0x followed by hex digits. A leading 0 before
// other digits is refused as ambiguous.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value);
// A 32-bit value as the protocol carries it: decimal (with a sign) or 0x hexadecimal. Throws.
int64_t ParseSigned(const std::string& text);
// The driver's card number in `word`, at most `max`; throws "'x' is not a card number".
uint32_t CardNumber(const std::string& word, uint64_t max = 1000);
// A bus device number; throws "'x' is not a device number".
int DeviceNumber(const std::string& word);
// A status as the system writes it: 0x and eight hex digits.
std::string Hex(int32_t status);
// Simulated time in seconds with six decimals.
std::string FormatTime(int64_t nanos);

}  // namespace rig
