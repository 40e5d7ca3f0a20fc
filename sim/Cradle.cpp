/*
 * Simulates a charge cradle that runs as a FirmwareUnit on the cable and owns a simulated Scanner
 * behind a radio link. The link comes up only after a scheduled, jittered delay while MayLink
 * holds. Every drop and every new attempt bumps linkEpoch_, so stale link-ups and bytes still in
 * flight are discarded. Host bytes go either to the cradle's own menu handling or, in transparent
 * mode, to the scanner after the radio latency. Scanner output returns to the host only while the
 * link is up and the cradle runs its application.
 */
#include "sim/Cradle.h"

#include <algorithm>
#include <cctype>

namespace sim {

namespace {

constexpr size_t kAddressLength = 12;
// All three '+' of the escape must come within this window of the first one.
constexpr Time kPlusWindowMs = 1000;  // the three '+' of an escape come together

bool SameAddress(const std::string& a, const std::string& b)
{
    // Addresses compare case-insensitively, so "0006660a1b2c" matches "0006660A1B2C".
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

bool IsAddress(const std::string& text)
{
    return text.size() == kAddressLength &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

} // namespace

// The scanner counts as in the cradle only when it is present. The link starts up immediately,
// with no delay, only in server mode and only when both units run their applications.
Cradle::Cradle(const DeviceConfig& config, Environment& env)
    : FirmwareUnit("cradle", config.unit, env), scannerConfig_(config.scanner),
      inCradle_(config.scannerPresent && config.scannerInCradle), paired_(config.linked), server_(config.serverMode)
{
    if (!config.scannerPresent)
        return;
    Attach();
    linked_ = config.linked && server_ && CurrentMode() == Mode::Application &&
              scanner_->CurrentMode() == Mode::Application;
}

void Cradle::Attach()
{
    // Each new scanner is built from scannerConfig_. Its output and its mode changes feed back
    // into the cradle.
    scanner_ = std::make_unique<Scanner>(scannerConfig_, env_);
    scanner_->output = [this](const std::string& bytes) { FromScanner(bytes); };
    scanner_->modeChanged = [this](Mode, Mode) { UpdateLink(); };
}

void Cradle::SwapScanner(const std::string& address)
{
    if (!scanner_)
        return;
    // The old scanner is kept in retired_ with its callbacks replaced by no-ops, so nothing it
    // does reaches the cradle any more. The new scanner takes the given address, and the link is
    // then re-established through the usual delay.
    DropLink("scanner taken away");
    std::string old = scanner_->Config().btAddress;
    scanner_->output = [](const std::string&) {};
    scanner_->modeChanged = [](Mode, Mode) {};
    retired_.push_back(std::move(scanner_));
    scannerConfig_.btAddress = address;
    Attach();
    Trace("scanner " + address + " paired in place of " + old);
    UpdateLink();
}

// ---- the radio link -----------------------------------------------------------

bool Cradle::MayLink() const
{
    if (CurrentMode() != Mode::Application || !scanner_ || !scanner_->Running() || !inRange_)
        return false;
    // In server mode the cradle must have been paired and the scanner must run its application. In
    // client mode only the target address has to equal the scanner's address.
    if (server_)
        return paired_ && scanner_->CurrentMode() == Mode::Application;
    return SameAddress(target_, scanner_->Config().btAddress);
}

void Cradle::UpdateLink()
{
    // The reason given is the first failing condition in MayLink's order. DropLink bumps the epoch
    // even when the link is already down, which cancels any link-up still scheduled.
    if (!MayLink()) {
        DropLink(CurrentMode() != Mode::Application        ? "cradle left its application"
                 : scanner_ && !scanner_->Running() ? "scanner restarting"
                 : !inRange_                        ? "scanner out of range"
                                                    : "no partner");
        return;
    }
    if (linked_)
        return;
    // Each call while the link is down starts a new attempt and cancels the earlier one, so the
    // delay starts over. MayLink is checked again when the attempt fires.
    uint64_t epoch = ++linkEpoch_;
    env_.scheduler.After(env_.Vary(server_ ? env_.timings.linkMs : env_.timings.connectMs), [this, epoch] {
        if (epoch == linkEpoch_ && MayLink())
            LinkUp();
    });
}

void Cradle::SetScannerInRange(bool inRange)
{
    inRange_ = inRange;
    UpdateLink();
}

void Cradle::DropLink(const std::string& why)
{
    // Bumping the epoch invalidates a scheduled LinkUp and any bytes still on their way to the
    // scanner.
    ++linkEpoch_;
    if (!linked_)
        return;
    linked_ = false;
    Trace("link down (" + why + ")");
}

void Cradle::LinkUp()
{
    linked_ = true;
    // Linking marks the cradle as paired, so a server cradle may relink later without another
    // pairing.
    paired_ = true;
    Trace(std::string("link up to ") + scanner_->Config().btAddress + (server_ ? " (server)" : " (client)") +
          (transparent_ ? ", announcing OK" : ""));
    // A transparent cradle tells the host that the scanner is back.
    if (transparent_)
        Send("OK\r", 0);
}

void Cradle::OnModeChanged(Mode, Mode to)
{
    // Leaving the application ends transparent mode and discards any half-typed escape.
    if (to != Mode::Application) {
        transparent_ = false;
        plusRun_ = 0;
    }
    UpdateLink();
}

void Cradle::ToScanner(const std::string& bytes)
{
    if (bytes.empty())
        return;
    if (!linked_) {
        Trace("dropped " + std::to_string(bytes.size()) + " bytes for the scanner: no link");
        return;
    }
    // Delivery waits the radio latency, which is not jittered. The bytes are dropped if the link
    // went down or was rebuilt in the meantime.
    uint64_t epoch = linkEpoch_;
    env_.scheduler.After(env_.timings.btLatencyMs, [this, epoch, bytes] {
        if (epoch == linkEpoch_ && linked_)
            scanner_->Receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    });
}

void Cradle::FromScanner(const std::string& bytes)
{
    if (!linked_ || CurrentMode() != Mode::Application) {
        Trace("dropped " + std::to_string(bytes.size()) + " bytes from the scanner: no link");
        return;
    }
    Send(bytes, env_.timings.btLatencyMs);
}

// ---- transparent mode -----------------------------------------------------------

void Cradle::Receive(const uint8_t* data, size_t length)
{
    // The time of host bytes is recorded outside transparent mode too, so the escape's guard
    // measures silence from the last byte the host sent.
    if (!transparent_ || CurrentMode() != Mode::Application) {
        lastHostByte_ = env_.Now();
        heardHost_ = true;
        FirmwareUnit::Receive(data, length);
        return;
    }
    ReceiveTransparent(data, length);
}

void Cradle::ReceiveTransparent(const uint8_t* data, size_t length)
{
    Time now = env_.Now();
    std::string forward;
    for (size_t i = 0; i < length; ++i) {
        uint8_t byte = data[i];
        // All bytes of one chunk share `now`, so only the chunk's first byte can follow a quiet
        // line. For example, "+++AT" after 600 ms of silence leaves transparent mode and hands
        // "AT" to the unit. "a+++" forwards all four bytes.
        bool quiet = !heardHost_ || now - lastHostByte_ >= env_.timings.plusGuardMs;
        lastHostByte_ = now;
        heardHost_ = true;
        if (plusRun_ > 0 && byte == '+' && now - plusStart_ <= kPlusWindowMs) {
            if (++plusRun_ < 3)
                continue;
            plusRun_ = 0;
            transparent_ = false;
            Trace("+++: transparent mode left");
            ToScanner(forward);
            // Bytes before the escape still go to the scanner, and those after it are handled as
            // ordinary unit input.
            FirmwareUnit::Receive(data + i + 1, length - i - 1);
            return;
        }
        // A broken run is not an escape, so the '+' held back are forwarded in their original
        // place.
        if (plusRun_ > 0) {
            forward.append(plusRun_, '+');
            plusRun_ = 0;
        }
        // Only a '+' after a quiet line may begin the escape.
        if (byte == '+' && quiet && forward.empty()) {
            plusRun_ = 1;
            plusStart_ = now;
            continue;
        }
        forward += static_cast<char>(byte);
    }
    ToScanner(forward);
}

// ---- the cradle's commands ----------------------------------------------------

void Cradle::Route(const MenuRequest& request, MenuReply& reply)
{
    const std::string& prefix = request.prefix;
    bool toAll = prefix == ":*:";
    // A routed prefix is ":*:" or ":#" followed by twelve address characters and one more
    // character, fifteen in all. The address must match the scanner's.
    bool toAddress = prefix.size() == kAddressLength + 3 && prefix.compare(0, 2, ":#") == 0 && scanner_ &&
                     SameAddress(prefix.substr(2, kAddressLength), scanner_->Config().btAddress);
    if (!linked_ || !(toAll || toAddress)) {
        Trace(std::string("cannot route ") + prefix + request.name + (linked_ ? ": unknown address" : ": no link"));
        reply.status = kNak;
        return;
    }
    MenuRequest inner = request;
    inner.prefix.clear();
    // The cradle sends no reply of its own. The request goes over the link without its prefix, and
    // the scanner's answer comes back through FromScanner.
    reply.send = false;
    ToScanner(inner.Wire());
}

bool Cradle::SetLinkMode(const MenuRequest& request, MenuReply& reply)
{
    if (request.value != "0" && request.value != "1") {
        reply.status = kNak;
        return true;
    }
    bool server = request.value == "1";
    bool sameTarget = SameAddress(target_, address_);
    // The link is dropped when the mode changes, or when client mode is asked for with a target
    // other than the BASADR address. Client mode takes that address as its target, so repeating
    // the same client setting keeps the link.
    if (server != server_ || (!server && !sameTarget)) {
        DropLink(server ? "server mode" : "client mode");
        server_ = server;
        if (!server)
            target_ = address_;
    }
    UpdateLink();
    reply.value = request.value;
    return true;
}

bool Cradle::ApplicationCommand(const MenuRequest& request, MenuReply& reply)
{
    // Returns false for names this cradle does not handle itself.
    if (request.Routed()) {
        Route(request, reply);
        return true;
    }
    if (request.name == "BASADR") {
        if (!IsAddress(request.value)) {
            reply.status = kNak;
            return true;
        }
        // The address is only stored here. It takes effect as the target when client mode is next
        // set.
        address_ = request.value;
        reply.value = request.value;
        return true;
    }
    if (request.name == "BASDNG")
        return SetLinkMode(request, reply);
    if (request.name == "BASPAS") {
        // Transparent mode can start only while linked. Starting it clears any half-typed escape.
        if (request.value == "1" && linked_) {
            transparent_ = true;
            plusRun_ = 0;
            reply.value = "1";
        } else if (request.value == "0") {
            transparent_ = false;
            reply.value = "0";
        } else {
            reply.status = kNak;
        }
        return true;
    }
    return false;
}

void Cradle::ApplicationTags(PinfoReport& report) const
{
    report.Add("bt-mode", server_ ? "server" : "client");
    report.AddNumber("hub-connections", linked_ ? 1 : 0);
    // The partner's address is reported only while the link is up. The pair tags appear only with
    // the scanner in the cradle, which implies that a scanner exists.
    if (linked_)
        report.Add("dev-1-addr", scanner_->Config().btAddress);
    report.AddNumber("scanner-in-cradle", inCradle_ ? 1 : 0);
    if (inCradle_) {
        report.Add("pair-mode", scanner_->CurrentMode() == Mode::Application ? "app" : "boot");
        report.Add("pair-address", scanner_->Config().btAddress);
    }
}

} // namespace sim
