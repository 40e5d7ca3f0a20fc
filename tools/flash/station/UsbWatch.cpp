// The devices the station reads, the same on every platform; the
// platform's own file fills them (udev monitor, SetupDi looks).
#include "UsbWatch.h"

namespace flasher {

std::set<std::string> UsbWatch::Nodes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return nodes_;
}

bool UsbWatch::Has(const std::string& node) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return nodes_.count(node) > 0;
}

} // namespace flasher
