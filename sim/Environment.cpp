/*
 * Implements tracing, the jitter draws and the printable rendering of bytes for the environment
 * shared by a device's units. Trace stamps each line with the scheduler's time as seconds and
 * milliseconds. Vary and OutputGap both draw from the single seeded generator, so the order of
 * their calls fixes a run's timings.
 */
#include "sim/Environment.h"

#include <cstdio>

namespace sim {

void Environment::Trace(const std::string& who, const std::string& text) const
{
    // Without a trace callback, nothing is formatted.
    if (!trace)
        return;
    char stamp[32];
    Time now = Now();
    // A time of 12345 ms prints as "    12.345 ".
    std::snprintf(stamp, sizeof stamp, "%6llu.%03llu ", static_cast<unsigned long long>(now / 1000),
                  static_cast<unsigned long long>(now % 1000));
    trace(stamp + who + ": " + text);
}

uint64_t Environment::Vary(uint64_t ms)
{
    // The spread uses integer percent. At 100 ms and 10 %, the draw is uniform in 90..110. At 5 ms
    // and 10 %, the spread is 0 and 5 is returned without a draw.
    uint64_t spread = ms * timings.jitterPct / 100;
    if (spread == 0)
        return ms;
    return std::uniform_int_distribution<uint64_t>(ms - spread, ms + spread)(jitter);
}

uint64_t Environment::OutputGap()
{
    // With jitter off, no number is drawn, so runs without jitter never consume the generator
    // here.
    if (timings.jitterPct == 0)
        return 0;
    // One byte in 64 waits for a latency timer of 1 to 16 ms.
    if (std::uniform_int_distribution<int>(0, 63)(jitter) != 0)
        return 0;
    return std::uniform_int_distribution<uint64_t>(1, 16)(jitter);
}

std::string Printable(const std::string& bytes, size_t limit)
{
    static const char* const kNames[32] = {
        "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF", "VT", "FF", "CR", "SO", "SI",
        "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US",
    };
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Past the limit, the total length is appended: 100 bytes with a limit of 80 show 80
        // characters and then "...(100 bytes)".
        if (i == limit) {
            text += "...(" + std::to_string(bytes.size()) + " bytes)";
            break;
        }
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // Byte values below 32 are named. 127 and above print as \xNN.
        if (c < 32) {
            text += '<';
            text += kNames[c];
            text += '>';
        } else if (c < 127) {
            text += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        }
    }
    return text;
}

} // namespace sim
