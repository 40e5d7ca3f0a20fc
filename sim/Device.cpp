/*
 * Simulates one device on a serial line. Host bytes arrive through Receive, are checked against
 * the device's line settings and are handed to the cable unit, which is either a cradle or a bare
 * scanner. The unit's output comes back through LineSend and is queued in out_ with delivery
 * times. Read and Purge drain that queue up to a given time, and each of them, like Receive, first
 * advances the shared scheduler so that events due by then run before any bytes are handled. In
 * replay mode the simulated unit is bypassed: recorded bytes, port renames and bus attach or
 * detach events are scheduled instead.
 */
#include "sim/Device.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint32_t kDefaultBaud = 115200;

// "SIM0" becomes "SIM1"; a name without a trailing number gets one.
std::string NextPortName(const std::string& name)
{
    // When every character is a digit, find_last_not_of returns npos and npos + 1 wraps to 0, so
    // the whole name counts as the number. For "COM9", digits is 3 and the result is "COM10".
    size_t digits = name.find_last_not_of("0123456789") + 1;
    // No trailing digits: "COM" becomes "COM1", and an empty name becomes "1".
    if (digits == name.size())
        return name + "1";
    return name.substr(0, digits) + std::to_string(std::stoull(name.substr(digits)) + 1);
}

} // namespace

Device::Device(const DeviceConfig& config) : config_(config), portName_(config.portName)
{
    // Timings must be copied before SeedJitter, which seeds from timings.jitterSeed.
    env_.timings = config.timings;
    env_.faults = config.faults;
    env_.SeedJitter();
    // cable_ is the unit the host talks to. With a cradle, the scanner sits behind it.
    if (config.cradle) {
        cradle_ = std::make_unique<Cradle>(config, env_);
        cable_ = cradle_.get();
    } else {
        scanner_ = std::make_unique<Scanner>(config.unit, env_);
        cable_ = scanner_.get();
    }
    cable_->output = [this](const std::string& bytes) { LineSend(bytes); };
    cable_->modeChanged = [this](Mode from, Mode to) { OnCableModeChanged(from, to); };
    // The unit is built and wired even when replaying, but Receive then diverts every byte to the
    // replay, so the unit stays idle.
    if (config.replay)
        StartReplay();
}

// A replaying device hears the host's bytes whatever its framing and sends
// the recorded bytes at the recorded instants; the simulated unit stays idle.
void Device::StartReplay()
{
    replay_ = std::make_unique<Replay>(config_.replay, config_.replayFast);
    // The port name comes from the recording rather than the configuration.
    portName_ = replay_->FirstPort();
    replay_->trace = [this](const std::string& text) { env_.Trace("replay", text); };
    replay_->send = [this](uint64_t delayMs, const std::vector<uint8_t>& bytes) {
        // Recorded bytes are queued when their event fires. They bypass LineSend, so line speed,
        // output gaps and output faults do not apply to them.
        env_.scheduler.After(delayMs, [this, bytes] {
            if (replay_->Stopped())
                return;
            for (uint8_t byte : bytes)
                out_.emplace_back(env_.Now(), byte);
        });
    };
    replay_->rename = [this](uint64_t delayMs, const std::string& port) {
        env_.scheduler.After(delayMs, [this, port] {
            env_.Trace("port", portName_ + " is gone; the device comes back as " + port);
            portName_ = port;
            // A rename changes the name and advances portGeneration_, the same as the port-change
            // fault in OnCableModeChanged.
            ++portGeneration_;
        });
    };
    replay_->replug = [this](uint64_t delayMs, bool attached, int32_t vid, int32_t pid, int32_t mi) {
        env_.scheduler.After(delayMs, [this, attached, vid, pid, mi] {
            if (attached) {
                // Each re-attach counts as a new enumeration. The ids are replaced only when the
                // recording carries a vid of 0 or more; otherwise the previous ids stay.
                ++replayBus_.enumeration;
                if (vid >= 0)
                    replayBus_.ids = Replay::Ids{vid, pid, mi};
            }
            replayBus_.attached = attached;
            env_.Trace("usb", attached ? "back on the bus, as recorded" : "off the bus, as recorded");
        });
    };
    replayBus_.ids = replay_->FirstIds();
    replay_->Start();
}

Device::~Device()
{
    // Resetting it in the destructor body releases it before any other member is destroyed.
    alive_.reset();
}

Scanner* Device::TheScanner()
{
    // Without a bare scanner, the scanner comes from the cradle.
    return scanner_ ? scanner_.get() : cradle_->LinkedScanner();
}

bool Device::MarkObserved(const void* clock)
{
    // Returns true only the first time a given pointer is seen. The check is a linear search.
    if (std::find(observed_.begin(), observed_.end(), clock) != observed_.end())
        return false;
    observed_.push_back(clock);
    return true;
}

LineSettings Device::DeviceLine() const
{
    // The line after flash is used only when it is configured and the application area was closed
    // with area end. Bootloader, Restarting and Silent modes fall through to 8-N-1.
    if (cable_->CurrentMode() == Mode::Application)
        return config_.lineAfterFlash && cable_->ApplicationArea().ended ? *config_.lineAfterFlash : config_.line;
    // Bootloaders talk 8-N-1 at the application's speed.
    return LineSettings{config_.line.baud, 8, 'N', 1};
}

void Device::OnCableModeChanged(Mode from, Mode to)
{
    bool down = to == Mode::Restarting || to == Mode::Silent;
    // A departure is recorded only when the device leaves a running mode, so a change from
    // Restarting to Silent adds none.
    if (down && (from == Mode::Application || from == Mode::Bootloader))
        departures_.push_back(env_.Now());
    // The port-change fault renames the port only for restarts headed to the application.
    if (down && env_.faults.portChange && cable_->RestartTarget() == Mode::Application) {
        std::string old = portName_;
        portName_ = NextPortName(portName_);
        ++portGeneration_;
        env_.Trace("port", old + " is gone; the device comes back as " + portName_);
    }
}

void Device::Advance(Time now)
{
    env_.scheduler.RunUntil(now);
}

void Device::Receive(const uint8_t* data, size_t length, Time now, const LineSettings& host)
{
    // Events due before these bytes must run first, because a restart or a mode change decides how
    // the bytes are taken.
    Advance(now);
    // Input is counted even when the bytes are then not understood.
    env_.counters.inputBytes += length;
    // Remembered so that LineSend can judge whether the host can read the device's output.
    hostLine_ = host;
    if (replay_) {
        replay_->Receive(data, length, &host);
        return;
    }
    LineSettings device = DeviceLine();
    // On a settings mismatch the whole chunk is dropped and traced; none of it reaches the unit.
    if (!LinesMatch(device, host)) {
        env_.Trace("line", "not understood: " + std::to_string(length) + " bytes at " + LineText(host) +
                               ", the device runs " + LineText(device));
        return;
    }
    cable_->Receive(data, length);
}

void Device::LineSend(const std::string& bytes)
{
    Time now = env_.Now();
    LineSettings device = DeviceLine();
    if (!LinesMatch(device, hostLine_)) {
        env_.Trace("line", "sent " + std::to_string(bytes.size()) + " bytes at " + LineText(device) +
                               " that a host at " + LineText(hostLine_) + " cannot read");
        return;
    }
    // A host baud of 0 falls back to the default rate.
    uint32_t baud = hostLine_.baud ? hostLine_.baud : kDefaultBaud;
    // Start bit, data bits, optional parity bit and stop bits. For 8-N-1 that is 10 bits, and at
    // 115200 baud byteUs is 10000000 / 115200 = 86 with integer division.
    uint64_t bitsPerByte = 1u + hostLine_.dataBits + (hostLine_.parity == 'N' ? 0u : 1u) + hostLine_.stopBits;
    uint64_t byteUs = bitsPerByte * 1000000u / baud;
    // lineFreeUs_ is in microseconds and marks when the line is free. It never lags behind now,
    // and consecutive bytes queue back to back.
    lineFreeUs_ = std::max(lineFreeUs_, now * 1000);
    const Faults& faults = env_.faults;
    for (char c : bytes) {
        // The counter advances for every byte, including those the faults drop.
        uint32_t n = ++env_.counters.outputBytes;
        // From byte silentFrom on, every byte is dropped, but only the first drop is traced.
        if (faults.silentFrom && n >= faults.silentFrom) {
            if (n == faults.silentFrom)
                env_.Trace("line", "fault: silent from output byte " + std::to_string(n) + " on");
            continue;
        }
        // loseByte drops one numbered byte. loseEvery drops every nth byte: with 3, bytes 3, 6, 9
        // and so on are lost.
        if (n == faults.loseByte || (faults.loseEvery && n % faults.loseEvery == 0)) {
            env_.Trace("line", "fault: lost output byte " + std::to_string(n) + " " +
                                   Printable(std::string(1, c)));
            continue;
        }
        // OutputGap is in milliseconds, so it is scaled to microseconds here.
        lineFreeUs_ += env_.OutputGap() * 1000;
        if (env_.timings.lineSpeed)
            lineFreeUs_ += byteUs;
        // Rounded up to whole milliseconds: a byte free at 1086 us is delivered at 2 ms.
        out_.emplace_back((lineFreeUs_ + 999) / 1000, static_cast<uint8_t>(c));
    }
}

std::optional<Time> Device::NextEvent() const
{
    std::optional<Time> next = env_.scheduler.Next();
    // Returns the earlier of the next scheduled event and the front queued byte.
    if (!out_.empty() && (!next || out_.front().first < *next))
        next = out_.front().first;
    return next;
}

std::optional<Time> Device::NextOutput() const
{
    if (out_.empty())
        return std::nullopt;
    return out_.front().first;
}

size_t Device::Read(uint8_t* buffer, size_t max, Time now)
{
    Advance(now);
    size_t count = 0;
    // Stops at the first byte not yet due, or when the buffer is full.
    while (count < max && !out_.empty() && out_.front().first <= now) {
        buffer[count++] = out_.front().second;
        out_.pop_front();
    }
    return count;
}

void Device::Purge(Time now)
{
    Advance(now);
    // Drops only bytes due by now; bytes still on the way are kept.
    while (!out_.empty() && out_.front().first <= now)
        out_.pop_front();
}

} // namespace sim
