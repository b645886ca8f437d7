// The rig's core: the command line, the lines of a script, the machine they run on and the
// helpers every family of steps uses. The steps themselves are rows of the families' tables
// (steps.h).
#include "tools/rig/rig.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <ostream>
#include <sstream>

#include "driver/core/globals.h"
#include "driver/driver_entry.h"
#include "platform/kernel/inspect/devices.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/process.h"
#include "sim/reg_file.h"
#include "sim/registry_hive.h"
#include "tools/rig/steps.h"
#include "tools/rig/user_process.h"

namespace rig {

namespace {

// The options; the steps and what they take are written from the step table after them.
const char* const kOptions =
    "usage: nelvo8-rig [--registry FILE] [--realtime] [--cpus N [--seed S]] [--user|--admin] [-e STEP]...\n"
    "                  [SCRIPT]\n"
    "  --registry FILE  keep the registry hive in FILE (export text format, UTF-8 or the UTF-16 the\n"
    "                   system's registry editor writes), loaded at start and saved at the end in\n"
    "                   the same encoding, through a symbolic link to its target; a file that\n"
    "                   cannot be read, or a folder that could not be saved into, stops the rig\n"
    "                   before the first step and leaves the file untouched\n"
    "  --realtime       run on the real clock instead of stepped virtual time\n"
    "  --cpus N         give the machine N processors (1 to 8, default 1) whose contexts interleave\n"
    "                   at every register access, lock, allocation and wait, as chosen by --seed S\n"
    "                   (default 1): one seed, one interleaving\n"
    "  --user, --admin  the rights of the rig's user-mode process (a user without administrator\n"
    "                   rights by default)\n"
    "  -e STEP          one step (may be repeated; runs after SCRIPT)\n"
    "Each step's output goes out as the step ends. Ctrl-C (or SIGTERM) stops the script: a run in\n"
    "progress ends at the simulated time it reached, the machine shuts down and the hive is saved;\n"
    "the exit code is then 128 + the signal. A long run tells on standard error how far it got.\n"
    "numbers:\n"
    "  A step's N is one of two numbers, and they differ once a card has left the bus:\n"
    "  DEVICE  the bus device: what plug prints and show devices lists (unplug, rebalance, pnp,\n"
    "          knob);\n"
    "  CARD    the driver's card number, 0 for the first card it brought up, as show state lists it\n"
    "          (every other step: show card, dma, clock, signal, mix, ctl, ioctl, ...).\n"
    "  Values are decimal or 0x hexadecimal; a leading 0 before other digits is refused as\n"
    "  ambiguous.\n"
    "results:\n"
    "  status=0x........  how the system completed a request: 0x00000000 success, 0xc0000022 access\n"
    "                     denied, 0xc000000d invalid parameter, 0xc0000010 no such request,\n"
    "                     0xc0000023 answer buffer too small, 0xc00000a3 card not started\n"
    "  result=N           the driver's answer inside a completed request: 1 done, -1 no free slot,\n"
    "                     -9 not supported, -10 refused (a value out of range, or not allowed to\n"
    "                     this process), -11 reserved number, -62 unavailable now (streams busy)\n"
    "  -> N               what a mixer step returned: 1 taken, -10 no such mixer value\n";

// A step's help starts in this column of --help; a longer form puts it on the line below.
constexpr size_t kFormWidth = 30;

// One line to run, with its origin, so a failing step can be reported as "SOURCE line N".
struct Line {
    std::string source;  // script name or "-e"
    size_t number = 0;
    std::string text;
};

// Splits a row's words, such as "show registry", on blanks so that rows compare word by word with
// a call.
std::vector<std::string> WordsOf(const Step& step) {
    std::vector<std::string> words;
    std::istringstream in(step.words);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The message for a line that selects no row. For a first word that only begins longer steps
// ("show"), the choices come from the table, so a new step is offered as soon as it exists.
std::string UnknownStep(const std::vector<std::string>& w) {
    // Scans every family for rows of two or more words whose first word matches. For each it
    // collects the form without that first word, and it keeps the distinct second words.
    std::string forms;
    std::vector<std::string> seconds;
    for (const StepFamily& family : Families()) {
        for (const Step& step : family.steps) {
            std::vector<std::string> words = WordsOf(step);
            if (words.size() < 2 || words[0] != w[0]) continue;
            // Removing the first word and the space after it turns "show registry [KEY]" into
            // "registry [KEY]".
            forms += (forms.empty() ? "" : ", ") + Form(step).substr(w[0].size() + 1);
            if (std::find(seconds.begin(), seconds.end(), words[1]) == seconds.end()) seconds.push_back(words[1]);
        }
    }
    // No row of two or more words starts with this word, so the word itself is reported as
    // unknown.
    if (forms.empty()) return "unknown step '" + w[0] + "'";
    std::string choices;
    for (const std::string& s : seconds) choices += (choices.empty() ? "" : ", ") + s;
    // A lone "show" lists the complete forms, while "show foo" lists only the second words it
    // could have been.
    if (w.size() < 2) return w[0] + " what? (" + forms + ")";
    return "unknown thing to " + w[0] + " '" + w[1] + "' (" + choices + ")";
}

bool ReadScript(const std::string& path, std::vector<Line>* lines, std::string* error) {
    // A folder opens as an empty stream here, which would read as a script of no steps.
    std::error_code ec;
    // The error code keeps is_directory from throwing; a path it cannot check goes on to the open
    // below.
    if (std::filesystem::is_directory(path, ec)) {
        *error = "the script '" + path + "' is a directory, not a file of steps";
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open script '" + path + "'";
        return false;
    }
    std::string text;
    size_t n = 0;
    while (std::getline(in, text)) {
        // Dropping a final carriage return lets scripts with CRLF line ends run unchanged.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        // Line numbers count every line, blank and comment lines included, so messages match the
        // file as seen in an editor.
        lines->push_back(Line{path, ++n, text});
    }
    return true;
}

}  // namespace

// The one list of families: a family that is not here has no steps.
std::span<const StepFamily> Families() {
    // This is built once, on the first call. Its order is the order of the steps in --help, and
    // also decides which row wins when two rows of the same length match a call.
    static const StepFamily kFamilies[] = {MachineSteps(), SystemSteps(), RegistrySteps(), CardSteps(),
                                           ClockSteps(),   MixerSteps(),  ControlSteps(),  MidiSteps(),   AudioSteps(),
                                           AsioSteps()};
    return kFamilies;
}

// Picks the row whose words form the longest prefix of the call's words, so "show registry KEY"
// finds "show registry" rather than a shorter row. A row longer than the call cannot match.
const Step* FindStep(const std::vector<std::string>& words, std::span<const StepFamily> families) {
    const Step* best = nullptr;
    size_t best_length = 0;
    for (const StepFamily& family : families) {
        for (const Step& step : family.steps) {
            std::vector<std::string> own = WordsOf(step);
            // Rows no longer than the best match so far are skipped, which keeps the earliest row
            // when two of the same length match.
            if (own.size() <= best_length || own.size() > words.size()) continue;
            if (std::equal(own.begin(), own.end(), words.begin())) {
                best = &step;
                best_length = own.size();
            }
        }
    }
    return best;
}

std::string Form(const Step& step) {
    std::string form = step.words;
    // A row with an empty synopsis gives its words alone, with no trailing space.
    if (step.synopsis[0] != '\0') form += std::string(" ") + step.synopsis;
    return form;
}

void Expect(const StepCall& call, size_t min, size_t max) {
    // The counts include the step's own words, so "show registry [KEY]" expects 2 to 3 words.
    if (call.words.size() < min || call.words.size() > max) throw StepError{"expected: " + Form(call.step)};
}

std::string Usage() {
    std::ostringstream os;
    os << kOptions << "steps:\n";
    for (const StepFamily& family : Families()) {
        for (const Step& step : family.steps) {
            std::string form = Form(step);
            os << "  " << form;
            // Forms shorter than the column are padded to it. A form of 30 characters or more ends
            // its line, and the help starts on the next line, indented by the two-space margin
            // plus the column.
            if (form.size() < kFormWidth) {
                os << std::string(kFormWidth - form.size(), ' ');
            } else {
                os << "\n" << std::string(2 + kFormWidth, ' ');
            }
            os << step.help << "\n";
        }
    }
    // Notes follow all the steps, in family order; a family without notes adds nothing.
    for (const StepFamily& family : Families()) {
        if (family.notes != nullptr) family.notes(os);
    }
    return os.str();
}

Rig::Rig(bool realtime, bool admin, std::ostream& out, int processors, uint64_t seed) : out_(out), admin_(admin) {
    // Processors builds the options from the count and seed, and the time mode is set on them
    // before the machine is made.
    sim::MachineOptions o = sim::Processors(processors, seed);
    o.mode = realtime ? sim::TimeMode::RealTime : sim::TimeMode::Stepped;
    machine_ = std::make_unique<sim::Machine>(o);
}

// What the script left running ended with the machine's shutdown already; this is for a rig
// that never shut down.
Rig::~Rig() {
    // The same order as UnloadDriver with shutdown: the ASIO host first, then the script's
    // processes, then the wave and MIDI programs.
    CloseAsioHost(*this);
    EndProcesses();
    CloseAudioPrograms(*this);
    CloseMidiPrograms(*this);
}

kern::NtStatus Rig::TryLoadDriver() {
    // The system loads an image once; a second load would lose the driver already serving.
    if (driver_ != nullptr) return kern::STATUS_SUCCESS;
    kern::NtStatus status = kern::STATUS_UNSUCCESSFUL;
    // The status passed in starts as STATUS_UNSUCCESSFUL. Rig::LoadDriver judges the outcome by
    // the returned handle, not by this status.
    driver_ = kern::inspect::LoadDriver(u"nelvo8", nelvo8::DriverEntry, &status);
    return status;
}

bool Rig::LoadDriver() {
    const kern::NtStatus status = TryLoadDriver();
    if (driver_ == nullptr) {
        out_ << "the driver did not load (status " << Hex(status) << ")\n";
        return false;
    }
    return true;
}

void Rig::UnloadDriver(bool shutdown) {
    // The ASIO host goes as any program does before its driver; it is the rig's, not the script's,
    // so it goes also when the script's processes stay.
    CloseAsioHost(*this);
    // Only a shutdown ends the script's processes; otherwise they stay, with their open handles,
    // while the driver goes.
    if (shutdown) EndProcesses();
    // The system's MIDI and wave programs let go of the filters before their driver goes.
    CloseAudioPrograms(*this);
    CloseMidiPrograms(*this);
    if (driver_ != nullptr) kern::inspect::UnloadDriver(driver_);
    // Clearing the pointer lets a later TryLoadDriver load the image again, and makes a repeated
    // unload skip the driver call.
    driver_ = nullptr;
}

void Rig::EndProcess(const std::string& name) {
    auto it = processes_.find(name);
    // An unknown name does nothing, so ending a process twice has no further effect.
    if (it == processes_.end()) return;
    // Its handles stay open: ending the process is what closes them, as after a crash.
    sim::ProcessTable::For(*machine_).End(*it->second->process);
    // The table entry is erased only after End has used the process it points to.
    processes_.erase(it);
}

void Rig::EndProcesses() {
    while (!processes_.empty()) EndProcess(processes_.begin()->first);
}

void Rig::Execute(const std::string& text) {
    std::vector<std::string> w;
    std::string error;
    if (!SplitWords(text, &w, &error)) throw StepError{error};
    // A line of blanks gives no words and runs nothing.
    if (w.empty()) return;
    const Step* step = FindStep(w);
    if (step == nullptr) throw StepError{UnknownStep(w)};
    // The handler gets the row, the split words and the raw line; steps such as set read the raw
    // text.
    step->handler(*this, StepCall{*step, w, text});
}

nelvo8::CardInstance* Rig::FindInstance(uint32_t number) {
    nelvo8::DriverGlobals* g = nelvo8::Globals();
    if (g == nullptr) throw StepError{"the driver is not loaded"};
    // Walks the driver's list of card instances. A missing card gives null here, and callers such
    // as Instance word the error.
    for (nelvo8::CardInstance* inst = g->cards; inst != nullptr; inst = inst->next) {
        if (inst->card_number == number) return inst;
    }
    return nullptr;
}

nelvo8::CardInstance* Rig::Instance(uint32_t number) {
    // The checks build in levels: FindInstance needs the driver loaded, Instance also needs a
    // core, and Core also needs the card started.
    nelvo8::CardInstance* inst = FindInstance(number);
    if (inst == nullptr) throw StepError{"there is no card " + std::to_string(number)};
    if (inst->core == nullptr)
        throw StepError{"card " + std::to_string(number) + " is stopped (it has no core)"};
    return inst;
}

nelvo8::CardCore* Rig::Core(uint32_t number) {
    nelvo8::CardInstance* inst = Instance(number);
    if (!inst->started) throw StepError{"card " + std::to_string(number) + " is not started"};
    return inst->core;
}

sim::CardModel* Rig::ModelOf(uint32_t number) {
    nelvo8::CardInstance* inst = Instance(number);
    // Goes from the card number to its slot, that slot's device object and its bus index, then to
    // the machine's model of that card.
    return machine_->pnp().Card(kern::detail::PnpIndexOf(nelvo8::Globals()->slots[inst->slot].pdo));
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
    if (text.empty()) return false;
    int base = 10;
    size_t pos = 0;
    // "0x" needs at least one digit after it; "0x" alone falls to the leading-zero test below and
    // is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        pos = 2;
    } else if (text.size() > 1 && text[0] == '0') {
        // A lone "0" is still allowed, because only longer text starting with 0 reaches this
        // branch.
        return false;  // ambiguous: 0x... for hexadecimal
    }
    uint64_t v = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
            d = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        } else {
            return false;
        }
        // Overflow is checked before multiplying: v*base + d must not exceed max, which holds
        // exactly when v <= (max - d) / base. With max 0xFFFFFFFF, "4294967295" passes and
        // "4294967296" fails at its last digit.
        if (static_cast<uint64_t>(d) > max ||
            v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
            return false;
        }
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    *value = v;
    return true;
}

int64_t ParseSigned(const std::string& text) {
    bool negative = !text.empty() && text[0] == '-';
    uint64_t v = 0;
    // The limit on the magnitude is 0x80000000 for a negative number, so "-2147483648" is
    // accepted, and 0xFFFFFFFF for a positive one.
    if (!ParseNumber(negative ? text.substr(1) : text, negative ? 0x80000000ull : 0xFFFFFFFFull, &v)) {
        throw StepError{"'" + text + "' is not a 32-bit number"};
    }
    // A positive value is taken as 32 bits and read as signed, so "0xFFFFFFFF" and "4294967295"
    // both give -1, and "0x80000000" gives -2147483648.
    return negative ? -static_cast<int64_t>(v)
                    : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v)));
}

uint32_t CardNumber(const std::string& word, uint64_t max) {
    uint64_t number = 0;
    if (!ParseNumber(word, max, &number)) throw StepError{"'" + word + "' is not a card number"};
    // The bound comes from the caller, and the result is narrowed to 32 bits only after the check
    // against it.
    return static_cast<uint32_t>(number);
}

int DeviceNumber(const std::string& word) {
    uint64_t index = 0;
    // Device numbers are limited to 0..1000 before they are narrowed to int.
    if (!ParseNumber(word, 1000, &index)) throw StepError{"'" + word + "' is not a device number"};
    return static_cast<int>(index);
}

std::string Hex(int32_t status) {
    std::ostringstream os;
    // Through uint32_t, a negative status prints in its eight-digit hex form, so -1073741790
    // prints as 0xC0000022.
    os << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0')
       << static_cast<uint32_t>(status);
    return os.str();
}

std::string FormatTime(int64_t nanos) {
    std::ostringstream os;
    // Nanoseconds are shown as seconds with six decimals, so 1500000 prints "0.001500 s"; any
    // remainder below a microsecond is rounded away.
    os << std::fixed << std::setprecision(6) << static_cast<double>(nanos) / 1e9 << " s";
    return os.str();
}

bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error) {
    words->clear();
    size_t i = 0;
    while (i < line.size()) {
        if (std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
            continue;
        }
        std::string word;
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                // Inside quotes, only backslash-quote is an escape; a backslash before anything
                // else, as in "C:\dir", is kept as written.
                if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
                    word.push_back('"');
                    i += 2;
                } else if (line[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    word.push_back(line[i++]);
                }
            }
            if (!closed) {
                *error = "unterminated quote";
                return false;
            }
        } else {
            // A bare word runs to the next blank, so a quote inside it, as in a"b, is an ordinary
            // character.
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
                word.push_back(line[i++]);
        }
        // A quoted "" adds an empty word, unlike the blanks between words, which add none.
        words->push_back(word);
    }
    return true;
}

namespace {
// Zero means no stop was asked for; otherwise it holds the number of the signal that asked. The
// handler writes nothing else.
volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void OnStopSignal(int signal_number) {
    // The second signal finds the default action back in place and ends the program.
    std::signal(signal_number, SIG_DFL);
    g_stop_signal = signal_number;
}
}  // namespace

void RequestStop(int signal_number) {
    // Sets the same flag as a signal does, without touching any handler.
    g_stop_signal = signal_number;
}

int StopRequested() {
    return g_stop_signal;
}

void InstallStopHandlers() {
    // All three signals go to the same handler, which records the signal and puts back the default
    // action for the next one.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, OnStopSignal);
}

bool ParseDuration(const std::string& text, int64_t* nanos) {
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    // No digits, as in "ms" or "-5ms", are refused, and at most twelve digits keep stoll within
    // range.
    if (digits == 0 || digits > 12) return false;
    int64_t value = std::stoll(text.substr(0, digits));
    // The unit must follow the digits directly and match exactly: "10ms" is taken, but "10 ms" and
    // "10MS" are not.
    std::string unit = text.substr(digits);
    int64_t scale;
    if (unit == "ns") {
        scale = 1;
    } else if (unit == "us") {
        scale = sim::kMicro;
    } else if (unit == "ms") {
        scale = sim::kMilli;
    } else if (unit == "s") {
        scale = sim::kSecond;
    } else {
        return false;
    }
    // Beyond a day of simulated time is a typo, not a scenario.
    if (value > 86400 * sim::kSecond / scale) return false;
    *nanos = value * scale;
    return true;
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::string registry_path;
    bool realtime = false;
    bool admin = false;
    int processors = 1;
    uint64_t seed = 1;
    std::vector<Line> lines;
    std::vector<Line> extra;
    std::string script;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option given without its argument fails this test and ends in the unexpected-argument
        // branch below.
        if (a == "--registry" && i + 1 < args.size()) {
            registry_path = args[++i];
        } else if (a == "--realtime") {
            realtime = true;
        } else if ((a == "--cpus" || a == "--seed") && i + 1 < args.size()) {
            const std::string& v = args[++i];
            char* end = nullptr;
            errno = 0;
            // strtoull skips leading blanks, accepts a sign and wraps "-1" to a large number. So
            // the text is also checked for a leading '-', a parse that used every character, and
            // no range error.
            unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            bool number = !v.empty() && v[0] != '-' && *end == '\0' && errno == 0;
            if (a == "--cpus" && (!number || n < 1 || n > 8)) {
                err << "nelvo8-rig: --cpus takes a number of processors from 1 to 8, not '" << v << "'\n";
                return 2;
            }
            if (a == "--seed" && !number) {
                err << "nelvo8-rig: --seed takes a whole number, not '" << v << "'\n";
                return 2;
            }
            if (a == "--cpus") {
                processors = static_cast<int>(n);
            } else {
                seed = n;
            }
        } else if (a == "--user") {
            // --user and --admin may both appear; the last one given wins.
            admin = false;
        } else if (a == "--admin") {
            admin = true;
        } else if (a == "-e" && i + 1 < args.size()) {
            // -e lines are numbered by their own count, starting at 1, apart from the script's
            // lines.
            extra.push_back(Line{"-e", extra.size() + 1, args[++i]});
        } else if (a == "--help" || a == "-h") {
            out << Usage();
            return 0;
        } else if (!a.empty() && a[0] != '-' && script.empty()) {
            script = a;
        } else {
            err << "nelvo8-rig: unexpected argument '" << a << "'\n" << Usage();
            return 2;
        }
    }
    if (script.empty() && extra.empty()) {
        err << Usage();
        return 2;
    }
    if (!script.empty()) {
        std::string error;
        if (!ReadScript(script, &lines, &error)) {
            err << "nelvo8-rig: " << error << "\n";
            return 1;
        }
    }
    // Script lines always run before every -e line, whatever their order on the command line.
    lines.insert(lines.end(), extra.begin(), extra.end());

    Rig rig(realtime, admin, out, processors, seed);
    std::unique_ptr<sim::RegistryFile> file;
    if (!registry_path.empty()) {
        file = std::make_unique<sim::RegistryFile>(registry_path);
        // The hive is filled from the file after the machine is built and before the driver is
        // loaded.
        sim::RegFileResult r = file->Load(rig.machine().hive());
        if (!r) {
            err << "nelvo8-rig: " << r.message << "\n";
            // Only a file that is there and could not be read is worth this advice; a folder that
            // cannot be written to has its own message.
            std::error_code ec;
            if (std::filesystem::is_regular_file(registry_path, ec)) {
                err << "nelvo8-rig: the registry file is left as it is; mend or remove it\n";
            }
            return 1;
        }
    }
    rig.set_progress(&err);
    // Main runs the script whether or not the driver loaded; LoadDriver has already printed the
    // status.
    rig.LoadDriver();
    int code = 0;
    for (const Line& line : lines) {
        size_t first = line.text.find_first_not_of(" \t");
        // Blank lines and lines whose first non-blank character is '#' are skipped with no echo,
        // and a stop is not checked for them.
        if (first == std::string::npos || line.text[first] == '#') continue;
        if (StopRequested() != 0) {
            err << "nelvo8-rig: stopped by signal " << StopRequested() << " before " << line.source << " line "
                << line.number << "\n";
            break;
        }
        // The echo ends with endl, which flushes it, so the step's header appears before anything
        // the step writes.
        out << "> " << line.text.substr(first) << std::endl;
        try {
            rig.Execute(line.text);
        } catch (const StepError& e) {
            // Flushing the step's output before writing the error keeps the two in order when both
            // go to one terminal.
            out.flush();
            err << "nelvo8-rig: " << line.source << " line " << line.number << ": " << e.message << "\n";
            code = 1;
            break;
        }
        // A person (or a harness) following the output sees each step as it ends, not when the
        // buffer fills; and an interrupt loses nothing already done.
        out.flush();
        if (StopRequested() != 0) {
            err << "nelvo8-rig: stopped by signal " << StopRequested() << " after " << line.source << " line "
                << line.number << "\n";
            break;
        }
    }
    // A stop replaces a step failure's code with 128 plus the signal, for example 130 for SIGINT.
    if (StopRequested() != 0) code = 128 + StopRequested();
    // The driver is unloaded before saving, so the hive is saved as it stands once the driver has
    // gone.
    rig.UnloadDriver();
    // The hive is the machine's disk: what the steps changed is kept even when a later step
    // failed.
    if (file) {
        sim::RegFileResult r = file->Save(rig.machine().hive());
        if (!r) {
            err << "nelvo8-rig: " << r.message << "\n";
            // A failed save sets the exit code to 1, replacing any earlier code, including one set
            // by a stop.
            code = 1;
        }
    }
    return code;
}

}  // namespace rig
