// tambrix-sim: one simulated scanner or cradle (or a recorded device played
// back) on a pseudo-terminal, in real time, for host programs and end-to-end
// tests that open it like a serial port. The first line of standard output is the pty's path; the trace of
// what the device receives and does goes to standard error.
#include "sim/Device.h"
#include "sim/usb/HidrawServer.h"
#include "sim/usb/HidrawTestbed.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// Set only by OnSignal; the pty loop and the USB wait loop test it on each pass, so a SIGINT or
// SIGTERM ends them within one poll timeout (at most 100 ms).
volatile std::sig_atomic_t g_stop = 0;
// SIGUSR1s received: each pairs another scanner with the cradle.
volatile std::sig_atomic_t g_swaps = 0;

void OnSwap(int)
{
    g_swaps = g_swaps + 1;
}

void OnSignal(int)
{
    g_stop = 1;
}

// The fault and timing lists come from sim::FaultHelp and sim::TimingHelp, filled into the two %s
// conversions, so the help text follows whatever names those functions report.
void Usage(FILE* out)
{
    std::fprintf(out,
                 "usage: tambrix-sim [options]\n"
                 "Serves one simulated device on a new pseudo-terminal until SIGINT or SIGTERM.\n"
                 "SIGUSR1 (pty, --cradle): the cradle's scanner is taken away and another one\n"
                 "paired, with the next Bluetooth address and the areas a new one has.\n"
                 "Standard output: the pty's path, one line (and one more line with the new path\n"
                 "whenever the port-change fault renames the port). Standard error: the trace.\n"
                 "Without options: a corded scanner on a serial cable (cbl 2) running its\n"
                 "application, compat id 0x41, low-power mode off.\n"
                 "\n"
                 "device:\n"
                 "  --cradle                  a charge cradle (device-type 2) with a scanner behind it\n"
                 "  --state app|boot          what the device on the cable runs at start\n"
                 "  --scanner-state app|boot  what the scanner behind the cradle runs at start\n"
                 "  --no-scanner              a cradle without a scanner\n"
                 "  --no-link                 the cradle's radio link is down at start\n"
                 "  --scanner-in-cradle       the scanner sits in the cradle\n"
                 "  --client                  the cradle starts in client mode\n"
                 "  --compat LIST             compat ids of the device on the cable (0x41; cradle 0x61)\n"
                 "  --incompat LIST           incompat ids of the device on the cable\n"
                 "  --scanner-compat LIST     compat ids of the scanner (0x41)\n"
                 "  --scanner-incompat LIST   incompat ids of the scanner\n"
                 "  --cbl N                   cable value of the device on the cable (2)\n"
                 "  --scanner-cbl N           cable value of the scanner behind a cradle (32)\n"
                 "  --boot-m-name NAME        boot model name (SIMBOOT1); empty leaves the tag out\n"
                 "  --usb-ids VID:PID         bootloader USB ids reported in P_INFO\n"
                 "  --hw-rev N                hardware revision\n"
                 "  --app-version TEXT        application version before any flash\n"
                 "  --boot-version TEXT       bootloader version before any flash\n"
                 "  --low-power               answer only after a SYN 'C' CR wake-up (PWRMOD)\n"
                 "  --battery PERCENT         the scanner's battery; BT_FLS reports 1 below 20\n"
                 "  --address ADDR            the scanner's Bluetooth address, 12 hex digits\n"
                 "  --line SETTING            the application's line settings, e.g. 8O1, 9600-8N2\n"
                 "                            (the bootloader always runs 8N1)\n"
                 "  --line-after-flash SETTING the application's line settings once its area\n"
                 "                            has been written\n"
                 "  --btl-max N               the bootloader's BTLMAX (256)\n"
                 "  --write-multiple N        write blocks must be a multiple of N bytes\n"
                 "faults and timings (both repeatable):\n"
                 "  --fault NAME[=VALUE]\n%s"
                 "  --timing NAME=MS\n%s"
                 "  --jitter PERCENT[:SEED]   vary every timing by up to PERCENT, drawn anew each\n"
                 "                            time, and hold an output byte back 1-16 ms now and\n"
                 "                            then, as a real device and adapter do; the seed (else\n"
                 "                            a random one, printed) repeats a run\n"
                 "replay:\n"
                 "  --replay FILE             play the device's side of a recording (made with the\n"
                 "                            library's CFS_PELLARO_RECORD_FILE or tambrix-flash\n"
                 "                            --record) instead of simulating one: after each host\n"
                 "                            write that matches, send what the recorded host read\n"
                 "                            after it, with the recorded gaps. Where the host parts\n"
                 "                            from the recording, say where on standard error and\n"
                 "                            exit 1. With --usb, a USB recording on the hidraw\n"
                 "                            node: off the bus and back, with the ids the recorded\n"
                 "                            host found it by, where it was\n"
                 "  --fast                    no gaps: send at once\n"
                 "USB:\n"
                 "  --usb                     serve the device as a USB HID device in a umockdev\n"
                 "                            testbed instead of a pty: standard output gives the\n"
                 "                            hidraw node, then the testbed's directory; run the\n"
                 "                            host with UMOCKDEV_DIR set to it and umockdev's\n"
                 "                            preload library (see sim/README.md)\n"
                 "  --usb-app-ids VID:PID     the application's USB ids (0xf0f0:0x0a01)\n"
                 "  --usb-keep-ptys           keep each unplugged node's pty open until the end (for\n"
                 "                            hosts under Wine, which end on a node's hang-up)\n"
                 "  --usb-vanish-at TEXT      leave the bus for good when the trace shows TEXT\n"
                 "  --usb-move                come back from each restart on another USB port and\n"
                 "                            hidraw node, off the bus for a while first\n"
                 "  --usb-no-serial           the device has no serial number\n"
                 "output:\n"
                 "  --dump-dir DIR            on exit, write the areas: scanner-app.bin,\n"
                 "                            scanner-boot.bin (and cradle-app.bin, cradle-boot.bin;\n"
                 "                            scanner-N-*.bin of the N-th scanner taken away)\n"
                 "  --trace-bytes             trace the raw bytes received as well\n"
                 "  --quiet                   no trace\n"
                 "  --help\n"
                 "exit codes: 0 stopped by a signal (a replay: with every write played); 1 the\n"
                 "host parted from the replayed recording or went past its end; 2 a replay\n"
                 "stopped by a signal before its end; 64 bad usage; 71 no pty\n",
                 sim::FaultHelp(), sim::TimingHelp());
}

// Exit code 64 is the "bad usage" code the help text promises. Every parse error in this file ends
// here, so nothing after Parse sees a half-read option.
[[noreturn]] void Bad(const std::string& text)
{
    std::fprintf(stderr, "tambrix-sim: %s (see --help)\n", text.c_str());
    std::exit(64);
}

// Settings that shape how the device is served (pty or USB, replay, dumps, trace) rather than the
// device itself; the device's own settings go into config, which Parse fills and main hands to
// sim::Device.
struct Options {
    sim::DeviceConfig config;
    bool usb = false;
    bool keepPtys = false;
    std::string vanishAt;
    bool move = false;
    bool serialNumber = true;
    // Set when a --timing option begins with reset-delay=, so that main leaves the user's value
    // alone instead of forcing the USB default.
    bool resetDelaySet = false;
    // Written by sim::ApplyJitter; when it stays false, main draws a random seed and prints it.
    bool jitterSeeded = false;
    std::string dumpDir;
    bool quiet = false;
    bool traceBytes = false;
    std::string replay;
    bool fast = false;
};

// Accepts only values from 0 to 0x7FFFFFFF, so the cast to int32_t cannot turn negative; for
// example "2147483648" is refused with exit 64.
int32_t Number(const std::string& option, const std::string& value)
{
    uint64_t n = 0;
    if (!sim::ParseNumber(value, n) || n > 0x7FFFFFFF)
        Bad(option + " needs a number");
    return static_cast<int32_t>(n);
}

// An empty value is allowed and yields an empty list, so for example --compat "" clears the
// default ids instead of failing.
std::vector<uint32_t> Ids(const std::string& option, const std::string& value)
{
    std::vector<uint32_t> ids;
    if (!value.empty() && !sim::ParseIdList(value, ids))
        Bad(option + " needs ids such as 0x41,0x42");
    return ids;
}

bool StartsInBootloader(const std::string& option, const std::string& value)
{
    if (value != "app" && value != "boot")
        Bad(option + " is app or boot");
    return value == "boot";
}

// Two passes: the first only looks for --cradle and --help, because the default configuration
// (cradle or corded scanner) must be picked before any other option edits it; this makes "--compat
// 0x42 --cradle" act the same as "--cradle --compat 0x42".
Options Parse(int argc, char** argv)
{
    Options options;
    bool cradle = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cradle") == 0)
            cradle = true;
        if (std::strcmp(argv[i], "--help") == 0) {
            Usage(stdout);
            std::exit(0);
        }
    }
    sim::DeviceConfig& c = options.config = cradle ? sim::DeviceConfig::CradleWithScanner()
                                                   : sim::DeviceConfig::CordedScanner();
    // Without --cradle, the scanner options edit c.unit itself, so --scanner-cbl and --cbl (and
    // the compat pairs) set the same field and the later one on the command line wins.
    sim::UnitConfig& scanner = cradle ? c.scanner : c.unit;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Takes the next argument and moves i past it, so that value is never read as an option; a
        // missing value exits 64.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Bad(option + " needs a value");
            return argv[++i];
        };
        std::string error;
        if (option == "--cradle") {
        } else if (option == "--state") {
            c.unit.startInBootloader = StartsInBootloader(option, value());
        } else if (option == "--scanner-state") {
            scanner.startInBootloader = StartsInBootloader(option, value());
        } else if (option == "--no-scanner") {
            c.scannerPresent = false;
        } else if (option == "--no-link") {
            c.linked = false;
        } else if (option == "--scanner-in-cradle") {
            c.scannerInCradle = true;
        } else if (option == "--client") {
            c.serverMode = false;
        } else if (option == "--compat") {
            c.unit.compat = Ids(option, value());
        } else if (option == "--incompat") {
            c.unit.incompat = Ids(option, value());
        } else if (option == "--scanner-compat") {
            scanner.compat = Ids(option, value());
        } else if (option == "--scanner-incompat") {
            scanner.incompat = Ids(option, value());
        } else if (option == "--cbl") {
            c.unit.cbl = Number(option, value());
        } else if (option == "--scanner-cbl") {
            scanner.cbl = Number(option, value());
        } else if (option == "--boot-m-name") {
            c.unit.bootModelName = value();
        } else if (option == "--usb-ids" || option == "--usb-app-ids") {
            std::string ids = value();
            size_t colon = ids.find(':');
            if (colon == std::string::npos)
                Bad(option + " is VID:PID");
            bool app = option == "--usb-app-ids";
            (app ? c.unit.usbAppVid : c.unit.usbVid) = Number(option, ids.substr(0, colon));
            (app ? c.unit.usbAppPid : c.unit.usbPid) = Number(option, ids.substr(colon + 1));
        } else if (option == "--usb") {
            options.usb = true;
        } else if (option == "--usb-keep-ptys") {
            options.keepPtys = true;
        } else if (option == "--usb-vanish-at") {
            options.vanishAt = value();
        } else if (option == "--usb-move") {
            options.move = true;
        } else if (option == "--usb-no-serial") {
            options.serialNumber = false;
        } else if (option == "--hw-rev") {
            c.unit.hwRev = Number(option, value());
        } else if (option == "--app-version") {
            c.unit.appVersion = value();
        } else if (option == "--boot-version") {
            c.unit.bootVersion = value();
        } else if (option == "--low-power") {
            c.unit.lowPower = true;
        } else if (option == "--battery") {
            scanner.battery = static_cast<uint32_t>(Number(option, value()));
        } else if (option == "--address") {
            scanner.btAddress = value();
            // Only the length is checked here; the digits themselves are not.
            if (scanner.btAddress.size() != 12)
                Bad("--address needs 12 hex digits");
        } else if (option == "--line") {
            if (!sim::ParseLine(value(), c.line))
                Bad("--line needs settings such as 8N1, 8O1 or 9600-8N2");
        } else if (option == "--line-after-flash") {
            // Creates the optional setting before parsing into it, so a later parse error still
            // leaves the program exiting 64 rather than running with a half-set value.
            c.lineAfterFlash.emplace();
            if (!sim::ParseLine(value(), *c.lineAfterFlash))
                Bad("--line-after-flash needs settings such as 8N1, 8O1 or 9600-8N2");
        } else if (option == "--btl-max") {
            // BTLMAX is set on both units, which is the same unit when there is no cradle.
            c.unit.boot.maxPayload = scanner.boot.maxPayload = Number(option, value());
        } else if (option == "--write-multiple") {
            c.unit.writeMultiple = scanner.writeMultiple = static_cast<uint32_t>(Number(option, value()));
        } else if (option == "--fault") {
            if (!sim::ApplyFault(c, value(), &error))
                Bad(error);
        } else if (option == "--timing") {
            std::string timing = value();
            if (!sim::ApplyTiming(c.timings, timing, &error))
                Bad(error);
            // rfind with position 0 is a starts-with test.
            options.resetDelaySet |= timing.rfind("reset-delay=", 0) == 0;
        } else if (option == "--jitter") {
            if (!sim::ApplyJitter(c.timings, value(), &options.jitterSeeded, &error))
                Bad(error);
        } else if (option == "--dump-dir") {
            options.dumpDir = value();
        } else if (option == "--replay") {
            options.replay = value();
        } else if (option == "--fast") {
            options.fast = true;
        } else if (option == "--quiet") {
            options.quiet = true;
        } else if (option == "--trace-bytes") {
            options.traceBytes = true;
        } else {
            Bad("unknown option " + option);
        }
    }
    // --fast only changes replay gaps, so on its own it is refused.
    if (options.fast && options.replay.empty())
        Bad("--fast goes with --replay");
    return options;
}

// The recording a replaying device plays, or exit 64 with the reason.
void LoadReplay(Options& options)
{
    if (options.replay.empty())
        return;
    // Shared with the config, so the recording outlives this function and stays with the Device
    // built from the config.
    auto recording = std::make_shared<sim::Recording>();
    std::string error;
    if (!sim::LoadRecording(options.replay, *recording, &error))
        Bad("--replay " + options.replay + ": " + error);
    options.config.replay = recording;
    // Called before RunUnderUmockdev, so a bad recording file fails in the first process without a
    // restart.
    options.config.replayFast = options.fast;
}

// A replay that stopped says why; 0 when every write was played.
int ReplayVerdict(const sim::Device& device)
{
    const sim::Replay* replay = device.TheReplay();
    if (!replay)
        return 0;
    std::fprintf(stderr, "tambrix-sim: replay: %s\n", replay->Report().c_str());
    // Finished maps to 0; Playing means the loop was stopped by a signal with writes still to
    // come, which maps to 2; any other state means the host parted from the recording, which maps
    // to 1.
    switch (replay->CurrentState()) {
    case sim::Replay::State::Finished: return 0;
    case sim::Replay::State::Playing: return 2;
    default: return 1;
    }
}

// ---- the pseudo-terminal ------------------------------------------------------

struct Pty {
    int master = -1;
    int slave = -1;  // held open so the pty lives on between the host's opens
    std::string path;

    bool Open()
    {
        // O_NOCTTY keeps the pty from becoming this process's controlling terminal. On an early
        // failure the function returns false, and main exits 71.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        const char* name = ptsname(master);
        if (!name)
            return false;
        path = name;
        // Holding the slave open keeps the master from seeing a hang-up each time the host closes
        // its end, so writes and reads go on between sessions.
        slave = open(name, O_RDWR | O_NOCTTY);
        if (slave < 0)
            return false;
        termios raw{};
        if (tcgetattr(slave, &raw) == 0) {
            // Raw mode turns off echo and CR/NL translation, so bytes pass unchanged in both
            // directions, as on a real serial line.
            cfmakeraw(&raw);
            tcsetattr(slave, TCSANOW, &raw);
        }
        // Output nobody reads is lost, as on a serial line, rather than
        // blocking the device.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        return true;
    }
    // Closes the slave before the master and marks both as closed, so a second Close does nothing.
    void Close()
    {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
        slave = master = -1;
    }
    // The old name of a device that came back under a new one. Closed, its
    // number would go to the next pty anyone opens, and a host still trying
    // the old name would write into another program's device; kept open
    // but locked, an open of the name fails as that of a vanished port.
    // Returns the master to hold until the simulator ends.
    int Retire()
    {
        int lock = 1;
        // TIOCSPTLCK with 1 locks the slave side, so any later open of the old path fails.
        ioctl(master, TIOCSPTLCK, &lock);
        if (slave >= 0)
            close(slave);
        // Only the master is kept; the caller closes it when the simulator ends.
        int kept = master;
        slave = master = -1;
        return kept;
    }
};

// Maps a termios speed code to bits per second; a code not in the table, including B0, is reported
// as 115200.
uint32_t BaudOf(speed_t speed)
{
    static const struct {
        speed_t code;
        uint32_t baud;
    } kSpeeds[] = {{B300, 300},       {B600, 600},       {B1200, 1200},     {B2400, 2400},
                   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
                   {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
                   {B921600, 921600}};
    for (const auto& entry : kSpeeds) {
        if (entry.code == speed)
            return entry.baud;
    }
    return 115200;
}

// The framing the host set on its end, as the master side reads it back.
sim::LineSettings HostLine(int master)
{
    // These defaults (115200 8N1, no flow control) are returned unchanged if tcgetattr fails.
    sim::LineSettings line{115200, 8, 'N', 1};
    termios t{};
    if (tcgetattr(master, &t) != 0)
        return line;
    line.baud = BaudOf(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5:
        line.dataBits = 5;
        break;
    case CS6:
        line.dataBits = 6;
        break;
    case CS7:
        line.dataBits = 7;
        break;
    default:
        line.dataBits = 8;
        break;
    }
    // A pty drops PARENB but keeps PARODD, so odd parity shows as PARODD alone.
    line.parity = (t.c_cflag & PARODD) ? 'O' : (t.c_cflag & PARENB) ? 'E' : 'N';
    line.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    line.rtsCts = (t.c_cflag & CRTSCTS) != 0;
    // Either IXON or IXOFF counts as software flow control.
    line.xonXoff = (t.c_iflag & (IXON | IXOFF)) != 0;
    return line;
}

void Dump(const std::string& dir, const std::string& unit, const sim::FirmwareUnit& firmware)
{
    auto write = [&](const std::string& name, const std::vector<uint8_t>& data) {
        // For example, dir "out" and unit "scanner" give out/scanner-app.bin and
        // out/scanner-boot.bin.
        std::string path = dir + "/" + unit + "-" + name + ".bin";
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        // A failed write is only reported; the other area and the other units are still written.
        if (!out)
            std::fprintf(stderr, "tambrix-sim: cannot write %s\n", path.c_str());
    };
    write("app", firmware.ApplicationArea().data);
    write("boot", firmware.BootArea().data);
}

void DumpAll(const Options& options, sim::Device& device)
{
    if (options.dumpDir.empty())
        return;
    if (sim::Cradle* cradle = device.TheCradle())
        Dump(options.dumpDir, "cradle", *cradle);
    if (sim::Scanner* scanner = device.TheScanner())
        Dump(options.dumpDir, "scanner", *scanner);
    // Taken-away scanners are numbered from 1 in the order the cradle keeps them, giving
    // scanner-1-app.bin, scanner-2-app.bin and so on.
    if (sim::Cradle* cradle = device.TheCradle())
        for (size_t n = 0; n < cradle->Retired().size(); ++n)
            Dump(options.dumpDir, "scanner-" + std::to_string(n + 1), *cradle->Retired()[n]);
}

// The address after the scanner's, as the next one off the line would have.
std::string NextAddress(const std::string& address)
{
    // Parses the address as hex and adds 1; the mask keeps it at 48 bits. For example,
    // 0000000000FF gives 000000000100, and FFFFFFFFFFFF wraps to 000000000000.
    unsigned long long value = std::strtoull(address.c_str(), nullptr, 16) + 1;
    // 12 hex digits and the terminating NUL fit in 16 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "%012llX", value & 0xFFFFFFFFFFFFull);
    return text;
}

// The SIGUSR1s not yet acted on.
void SwapScanners(sim::Device& device, sim::Time now, int& handled)
{
    // Handles each signal exactly once, even when several arrive between two passes of the loop;
    // with no cradle or no scanner, a signal is still counted as handled, so it is not tried
    // again.
    for (; handled < g_swaps; ++handled) {
        sim::Cradle* cradle = device.TheCradle();
        sim::Scanner* scanner = device.TheScanner();
        if (!cradle || !scanner) {
            device.Env().Trace("sim", "SIGUSR1: no cradle with a scanner; nothing swapped");
            continue;
        }
        // Brings the device up to the present before the swap, so events due under the old scanner
        // happen to that scanner first.
        device.Advance(now);
        cradle->SwapScanner(NextAddress(scanner->Config().btAddress));
    }
}

void InstallSignals()
{
    // sa_flags stays 0. A signal arriving during poll makes poll return early, and the loop then
    // checks g_stop or g_swaps at once.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = OnSwap;
    sigaction(SIGUSR1, &action, nullptr);
}

// umockdev builds its testbed through its own preload library: without it
// the program starts itself again with it.
void RunUnderUmockdev(char** argv)
{
    const char* old = std::getenv("LD_PRELOAD");
    // Already running with the preload, as in the restarted process, so there is nothing more to
    // do.
    if (old && std::strstr(old, "libumockdev-preload"))
        return;
    std::string preload = "libumockdev-preload.so.0";
    if (old && *old)
        preload = std::string(old) + ":" + preload;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // On success this does not return: the same arguments are parsed again in the new process
    // image, and that process takes this same path but returns at the check above.
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "tambrix-sim: cannot start under umockdev: %s\n", std::strerror(errno));
    std::exit(71);
}

// The device on a hidraw node of a umockdev testbed, served by a thread of
// its own; a host started with the testbed's directory finds it through
// udev like a real one.
int ServeUsb(const Options& options, sim::Device& device)
{
    sim::HidrawTestbed testbed;
    // Must be set before the server is built on the testbed.
    if (options.keepPtys)
        testbed.KeepPtysOpen();
    sim::HidrawServer server(testbed, device);
    if (options.move)
        server.MoveOnRestart(options.serialNumber);
    else if (!options.serialNumber)
        server.NoSerialNumber();
    if (!options.vanishAt.empty()) {
        // Replaces the trace main set, printing the same way unless --quiet. The lambda holds
        // references to options and server, which stay alive because server.Stop runs before this
        // function returns.
        device.SetTrace([&options, &server](const std::string& line) {
            if (!options.quiet)
                std::fprintf(stderr, "%s\n", line.c_str());
            if (line.find(options.vanishAt) != std::string::npos)
                server.Vanish();
        });
    }
    // Fails with 71, the same code as a missing pty.
    if (!server.Start()) {
        std::fprintf(stderr, "tambrix-sim: umockdev refused the device\n");
        return 71;
    }
    std::printf("%s\n%s\n", server.Devnode().c_str(), testbed.Root().c_str());
    std::fflush(stdout);
    // A replay the host parted from ends at once, as on a pty.
    const sim::Replay* replay = device.TheReplay();
    // The server's own thread does all the device work; this loop only wakes every 100 ms to check
    // for a stop signal or a replay the host parted from.
    for (int swaps = 0; !g_stop && !(replay && replay->Stopped()); usleep(100 * 1000)) {
        // The server's thread drives the device: it is not swapped under it.
        for (; swaps < g_swaps; ++swaps)
            std::fprintf(stderr, "tambrix-sim: SIGUSR1 swaps a cradle's scanner on the pty only\n");
    }
    // Stopped before the dump, so the areas are not written while the server thread may still be
    // changing them.
    server.Stop();
    DumpAll(options, device);
    return ReplayVerdict(device);
}

} // namespace

int main(int argc, char** argv)
{
    // On a restart under umockdev the arguments are parsed again, and the recording is loaded
    // again as well.
    Options options = Parse(argc, argv);
    LoadReplay(options);
    if (options.usb)
        RunUnderUmockdev(argv);
    if (options.usb && !options.resetDelaySet) {
        // A USB host asks for the reset's reply only after a report wait
        // (250 ms); the device answers before it restarts.
        options.config.timings.resetDelayMs = 1000;
    }
    sim::Timings& timings = options.config.timings;
    if (timings.jitterPct) {
        // Picked after umockdev's restart of the process, so the one printed is the one used.
        if (!options.jitterSeeded)
            timings.jitterSeed = std::random_device{}();
        std::fprintf(stderr, "tambrix-sim: timing varies by up to %u %% (--jitter %u:%llu repeats it)\n",
                     timings.jitterPct, timings.jitterPct, static_cast<unsigned long long>(timings.jitterSeed));
    }
    // The device takes its settings, including the seed chosen above, from the config when it is
    // built.
    sim::Device device(options.config);
    if (!options.quiet)
        device.SetTrace([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });

    InstallSignals();
    // The USB path never opens a pty and returns its own exit code.
    if (options.usb)
        return ServeUsb(options, device);

    Pty pty;
    if (!pty.Open()) {
        std::fprintf(stderr, "tambrix-sim: no pseudo-terminal: %s\n", std::strerror(errno));
        return 71;
    }
    std::printf("%s\n", pty.path.c_str());
    std::fflush(stdout);

    // Device time is milliseconds since this point on the steady clock, so changes to the wall
    // clock do not shift events.
    auto start = std::chrono::steady_clock::now();
    auto now = [&] {
        return static_cast<sim::Time>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    // Each change of this counter means the port-change fault has renamed the port.
    uint32_t generation = device.PortGeneration();
    std::vector<int> retired;
    std::vector<uint8_t> buffer(4096);
    int swaps = 0;
    // Each pass handles signals, moves the device to the present, moves the port if it was
    // renamed, sends all pending output, then waits for host bytes until the next device event is
    // due.
    while (!g_stop) {
        sim::Time t = now();
        SwapScanners(device, t, swaps);
        device.Advance(t);
        if (device.PortGeneration() != generation) {
            generation = device.PortGeneration();
            // If no new pty can be opened, the generation is still recorded as seen, so the device
            // stays on the old path and the rename is not tried again.
            Pty renamed;
            if (renamed.Open()) {
                // The old master is kept locked, and the new path is printed as one more line on
                // standard output, as the help text says.
                retired.push_back(pty.Retire());
                pty = renamed;
                std::printf("%s\n", pty.path.c_str());
                std::fflush(stdout);
            }
        }
        // Drains the device's output completely on each pass.
        for (size_t n; (n = device.Read(buffer.data(), buffer.size(), t)) > 0;) {
            // The master is non-blocking, so when the host reads nothing and the buffer is full,
            // the write comes up short or fails; the bytes are dropped and traced.
            if (write(pty.master, buffer.data(), n) != static_cast<ssize_t>(n))
                device.Env().Trace("line", "output lost: the host does not read");
        }
        std::optional<sim::Time> next = device.NextEvent();
        int timeout = 100;
        // The wait is capped at 100 ms and set to 0 when an event is already due. For example,
        // with t = 500 and the next event at 530, poll waits 30 ms; with no event at all it waits
        // 100 ms.
        if (next)
            timeout = *next <= t ? 0 : static_cast<int>(std::min<sim::Time>(*next - t, 100));
        pollfd fd{pty.master, POLLIN, 0};
        int ready = poll(&fd, 1, timeout);
        // Timeouts, EINTR and hang-ups all go back to the top of the loop, where g_stop is checked
        // and the device is advanced.
        if (ready <= 0 || !(fd.revents & POLLIN))
            continue;
        ssize_t got = read(pty.master, buffer.data(), buffer.size());
        if (got <= 0)
            continue;
        // Time is read again because poll may have slept; stamping the bytes with the earlier t
        // would date them too early.
        t = now();
        if (options.traceBytes) {
            // Advancing first keeps the byte trace in time order with the device's own trace
            // lines.
            device.Advance(t);
            device.Env().Trace("host", "sent " + sim::Printable(std::string(buffer.begin(), buffer.begin() + got), 200));
        }
        // The host's line settings are read again for every chunk, so a change of baud rate or
        // parity on the host's side applies to the very next bytes.
        device.Receive(buffer.data(), static_cast<size_t>(got), t, HostLine(pty.master));
        // A replay the host parted from ends the program at once, instead of waiting for a signal.
        if (device.TheReplay() && device.TheReplay()->Stopped())
            break;
    }

    // The retired masters are closed only now; while they stay open, the old paths cannot be given
    // to another program's pty.
    for (int fd : retired)
        close(fd);
    DumpAll(options, device);
    pty.Close();
    // 0 unless a replay is loaded, in which case its outcome decides the exit code.
    return ReplayVerdict(device);
}
