// The bootloader's packet link: command frames, their execution on the two
// flash areas, polls and the resets.
#include "sim/FirmwareUnit.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace sim {

namespace {

// Both reset commands must carry kResetKey as their first parameter. Command 3 must carry
// kHardResetKey as its second, and command 22 must carry 0 there (see ResetCommand).
constexpr uint32_t kResetKey = 0xDEADBEEF;
constexpr uint32_t kHardResetKey = 0xABADBABE;
// Image header layout. The header is 256 bytes, with a 16-byte sw_rev field at offset 32. A 'B' at
// offset 12 marks a header that EndArea takes as the bootloader's.
constexpr size_t kHeaderSize = 256;
constexpr size_t kSwRevAt = 32;
constexpr size_t kSwRevSize = 16;
constexpr size_t kTypeAt = 12;

// Appends the low `bytes` bytes of value, least significant first. For example, 0x0102 with the
// default 4 gives 02 01 00 00. A `bytes` of 8 writes a 64-bit field.
void PutU32(std::vector<uint8_t>& out, uint64_t value, int bytes = 4)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// sw_rev of an image's header, without the padding.
std::string HeaderVersion(const std::vector<uint8_t>& image)
{
    // An image shorter than a header has no version, so every caller can rely on the result being
    // empty in that case.
    if (image.size() < kHeaderSize)
        return std::string();
    std::string text(image.begin() + kSwRevAt, image.begin() + kSwRevAt + kSwRevSize);
    // NUL padding becomes blanks so that a single trim handles both kinds of padding. For example,
    // "V1.2" followed by 12 NULs yields "V1.2".
    for (char& c : text) {
        if (c == '\0')
            c = ' ';
    }
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    // Takes the span from the first to the last non-blank. For example, "  A1 " has first=2 and
    // last=3, so the length is 2 and the result is "A1".
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Trace text for a frame. It shows the packet number in hex, the command, and each parameter as
// eight hex digits, but only the payload's length, never its bytes.
std::string Describe(const CommandFrame& frame)
{
    char text[96];
    std::snprintf(text, sizeof text, "pn=%02x cmd=%u", frame.packetNumber, frame.command);
    std::string out = text;
    for (uint32_t param : frame.params) {
        std::snprintf(text, sizeof text, " %08x", param);
        out += text;
    }
    if (!frame.payload.empty())
        out += " payload=" + std::to_string(frame.payload.size());
    return out;
}

} // namespace

// Frames are numbered from 1 over the unit's life. The NAK, power-loss and CAN faults are checked
// in that order before anything runs, so a frame hit by several faults gets the first of them. A
// faulted frame is not executed, and it leaves any pending reply as it was.
void FirmwareUnit::OnFrame(const CommandFrame& frame)
{
    uint32_t n = ++env_.counters.commandFrames;
    const Faults& faults = env_.faults;
    std::string shown = "frame #" + std::to_string(n) + " " + Describe(frame);
    // Covers frames nakFrame through nakFrame+nakCount-1. For example, nakFrame=5 and nakCount=3
    // NAK frames 5, 6 and 7. Checking n >= nakFrame first keeps the subtraction from wrapping. A
    // nakFrame of 0 switches the fault off.
    if (faults.nakFrame && n >= faults.nakFrame && n - faults.nakFrame < faults.nakCount) {
        Trace(shown + " -> NAK (fault)");
        Send(ControlSymbol(kNak), env_.timings.ackMs);
        return;
    }
    if (n == faults.powerLossFrame) {
        Trace(shown + " -> power lost (fault)");
        LosePower(frame);
        return;
    }
    if (n == faults.canFrame) {
        Trace(shown + " -> CAN (fault)");
        Send(ControlSymbol(kCan), env_.timings.ackMs);
        return;
    }
    // Execute changes the areas immediately, but its reply is held back. A refusal leaves every
    // area and flag untouched, because each refusing path returns before any change is made.
    Outcome outcome = Execute(frame);
    if (!outcome.refused.empty()) {
        Trace(shown + " -> CAN: " + outcome.refused);
        Send(ControlSymbol(kCan), env_.timings.ackMs);
        return;
    }
    Trace(shown + " -> ACK");
    // The reply becomes ready after the ACK time plus the (possibly jittered) busy time. Polls
    // before readyAt get empty replies. A new pending reply replaces any earlier one.
    uint64_t busyMs = env_.Vary(outcome.busyMs);
    env_.counters.workMs += env_.timings.ackMs + busyMs;
    Send(ControlSymbol(kAck), env_.timings.ackMs);
    Time readyAt = env_.Now() + env_.timings.ackMs + busyMs;
    pending_ = Pending{frame, std::move(outcome), readyAt, false};
    emptyPolls_ = 0;
}

// The frame was taken but power failed while it was carried out: a block
// write gets half its data into the area, no answer goes out, and the unit
// comes back in its bootloader.
void FirmwareUnit::LosePower(const CommandFrame& frame)
{
    // Only a block write (command 16) leaves traces. Half its payload is kept, rounded down to the
    // write multiple. For example, 256 bytes with writeMultiple 48 gives 128, then 128-32=96.
    // WriteBlock still applies all its checks, so a write to an area that isn't erased stores
    // nothing.
    if (frame.command == 16) {
        CommandFrame half = frame;
        size_t keep = frame.payload.size() / 2;
        if (config_.writeMultiple > 1)
            keep -= keep % config_.writeMultiple;
        half.payload.resize(keep);
        if (keep > 0 && WriteBlock(half).refused.empty())
            Trace("power lost after " + std::to_string(keep) + " of " + std::to_string(frame.payload.size()) +
                  " bytes of the block");
    }
    BeginRestart(true, false);
}

// Dispatches on the command number. The busy time defaults to commandMs, and the erase and write
// paths replace it with their own. Command 1 answers with the protocol version and then BTLMAX, as
// two 4-byte little-endian words.
FirmwareUnit::Outcome FirmwareUnit::Execute(const CommandFrame& frame)
{
    Outcome outcome;
    outcome.busyMs = env_.timings.commandMs;
    const auto& params = frame.params;
    switch (frame.command) {
    case 1:
        PutU32(outcome.payload, static_cast<uint32_t>(env_.faults.protocolVersion));
        PutU32(outcome.payload, static_cast<uint32_t>(params_.maxPayload));
        return outcome;
    case 3:
        return ResetCommand(frame, kHardResetKey);
    case 22:
        return ResetCommand(frame, 0);
    case 4:
        return OpenArea(frame);
    case 7:
        // Update begin needs exactly one parameter equal to the open area's handle. The updating_
        // flag it sets is what erase requires.
        if (!open_ || params.size() != 1 || params[0] != open_->handle)
            outcome.refused = "update begin without the open area's handle";
        else
            updating_ = true;
        return outcome;
    case 8:
        return EndArea(frame);
    case 9:
        if (!open_ || !updating_) {
            outcome.refused = "erase without an area in update";
            return outcome;
        }
        // Erase empties the area, permits writes again and reopens it after an earlier end.
        // Erasing area 1 leaves the application invalid until EndArea marks it valid again.
        open_->data.clear();
        open_->erased = true;
        open_->ended = false;
        open_->blocksWritten = 0;
        if (open_->number == 1)
            applicationValid_ = false;
        outcome.busyMs = env_.timings.eraseMs;
        return outcome;
    case 16:
        return WriteBlock(frame);
    default:
        outcome.refused = "unknown command";
        return outcome;
    }
}

// Both keys must match exactly. The restart is scheduled after the reset delay, so the ACK and the
// reply can still be exchanged first. The captured epoch makes the callback do nothing if epoch_
// has changed by the time it fires.
FirmwareUnit::Outcome FirmwareUnit::ResetCommand(const CommandFrame& frame, uint32_t second)
{
    Outcome outcome;
    outcome.busyMs = env_.timings.commandMs;
    if (frame.params.size() != 2 || frame.params[0] != kResetKey || frame.params[1] != second) {
        outcome.refused = "reset without its keys";
        return outcome;
    }
    uint64_t delayMs = env_.Vary(env_.timings.resetDelayMs);
    env_.counters.workMs += delayMs;
    uint64_t epoch = epoch_;
    env_.scheduler.After(delayMs, [this, epoch] {
        if (epoch_ == epoch)
            BeginRestart(false, true);
    });
    return outcome;
}

// Accepts only area 0 or 1. Opening clears erased and updating_, so writes need commands 7 and 9
// again, but it keeps the area's data. The 172-byte reply holds: handle, number, a NUL-padded
// 128-byte name, start 0, capacity, write multiple, a 4096 erase block, a zero word, then capacity
// and current data size as 8-byte fields.
FirmwareUnit::Outcome FirmwareUnit::OpenArea(const CommandFrame& frame)
{
    Outcome outcome;
    outcome.busyMs = env_.timings.commandMs;
    if (frame.params.size() != 1 || frame.params[0] > 1) {
        outcome.refused = "no such area";
        return outcome;
    }
    open_ = &areas_[frame.params[0]];
    open_->erased = false;
    updating_ = false;
    const char* name = open_->number == 0 ? "bootloader" : "application";
    auto& out = outcome.payload;
    PutU32(out, open_->handle);
    PutU32(out, open_->number);
    std::string label(name);
    label.resize(128, '\0');
    out.insert(out.end(), label.begin(), label.end());
    PutU32(out, 0);                          // start address
    PutU32(out, open_->capacity);
    PutU32(out, config_.writeMultiple);
    PutU32(out, 4096);                       // erase block
    PutU32(out, 0);
    PutU32(out, open_->capacity, 8);
    PutU32(out, open_->data.size(), 8);
    return outcome;
}

// Checks run in order, and only the first failing reason is reported. The end check is done in 64
// bits so that a large offset cannot wrap past capacity.
FirmwareUnit::Outcome FirmwareUnit::WriteBlock(const CommandFrame& frame)
{
    Outcome outcome;
    outcome.busyMs = env_.timings.writeMs;
    const auto& payload = frame.payload;
    if (!open_ || !open_->erased || open_->ended)
        outcome.refused = "write without an erased area";
    else if (frame.params.size() != 1 || payload.empty())
        outcome.refused = "write without offset or data";
    else if (payload.size() > static_cast<size_t>(params_.maxPayload))
        outcome.refused = "block larger than BTLMAX";
    else if (config_.writeMultiple > 1 && payload.size() % config_.writeMultiple != 0)
        outcome.refused = "block size not a multiple of the write size";
    else if (static_cast<uint64_t>(frame.params[0]) + payload.size() > open_->capacity)
        outcome.refused = "block beyond the area";
    if (!outcome.refused.empty())
        return outcome;
    size_t offset = frame.params[0];
    auto& data = open_->data;
    // Data only grows, and any gap is filled with 0xFF. For example, a first 256-byte block at
    // offset 512 leaves 768 bytes, of which 0..511 are 0xFF. Overlapping blocks overwrite earlier
    // bytes.
    if (data.size() < offset + payload.size())
        data.resize(offset + payload.size(), 0xFF);
    std::copy(payload.begin(), payload.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
    ++open_->blocksWritten;
    return outcome;
}

FirmwareUnit::Outcome FirmwareUnit::EndArea(const CommandFrame& frame)
{
    Outcome outcome;
    outcome.busyMs = env_.timings.commandMs;
    // Ending needs the open area's handle and an earlier erase. Setting ended then blocks writes
    // until the next erase.
    if (!open_ || frame.params.size() != 1 || frame.params[0] != open_->handle || !open_->erased) {
        outcome.refused = "area end without an erased open area";
        return outcome;
    }
    open_->ended = true;
    lastEnded_ = static_cast<int>(open_->number);
    // The application carries its header; the bootloader is written without
    // one, so its version is only known when a header happens to lead it.
    const auto& data = open_->data;
    std::string version = HeaderVersion(data);
    // The application becomes valid even without a readable header. In that case the previously
    // reported version stays.
    if (open_->number == 1) {
        applicationValid_ = true;
        if (!version.empty())
            appVersion_ = version;
    } else if (!version.empty() && data[kTypeAt] == 'B') {
        bootVersion_ = version;
    }
    Trace(std::string(open_->number == 0 ? "bootloader" : "application") + " area ended with " +
          std::to_string(data.size()) + " bytes in " + std::to_string(open_->blocksWritten) + " blocks");
    return outcome;
}

void FirmwareUnit::OnPoll()
{
    // Empty replies are sent with nothing pending and also before readyAt. The busy time was
    // already added to workMs in OnFrame.
    if (!pending_ || env_.Now() < pending_->readyAt) {
        ++emptyPolls_;
        // Empty answers come while the unit works: its busy time counts already.
        Send(EncodeEmptyReply(), env_.timings.ackMs);
        return;
    }
    // The pending reply is kept after sending, so later polls resend it until the host ACKs it.
    // Each resend counts as a new reply number for badCrcReply.
    uint32_t n = ++env_.counters.replyFrames;
    bool corrupt = n == env_.faults.badCrcReply;
    Trace("reply to cmd " + std::to_string(pending_->frame.command) + " after " + std::to_string(emptyPolls_) +
          " empty replies" + (corrupt ? " (fault: wrong CRC)" : ""));
    emptyPolls_ = 0;
    env_.counters.workMs += env_.timings.ackMs;
    Send(EncodeReply(pending_->frame, pending_->outcome.params, pending_->outcome.payload, corrupt),
         env_.timings.ackMs);
    pending_->sent = true;
}

void FirmwareUnit::OnHostAck()
{
    // An ACK that arrives before the reply has gone out is ignored, so the pending reply is not
    // lost.
    if (pending_ && pending_->sent)
        pending_.reset();
}

} // namespace sim
