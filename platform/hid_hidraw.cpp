// The hidraw backend: hidapi for enumeration and report I/O, the hidraw
// report-descriptor ioctl for the report lengths (hidapi does not report
// them), and a udev monitor for arrivals and removals.
#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/hid_bus.h"
#include "platform/hid_report_descriptor.h"

namespace corvan::platform {

namespace {

bool hidapiReady() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = hid_init() == 0; });
    return ok;
}

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// "usb-<bus>-<port path>:<interface>" for USB devices, the HID device's own
// name otherwise; empty when udev does not know the node.
std::string stableIdFor(udev* u, udev_device* hidraw) {
    if (hidraw == nullptr) return {};
    udev_device* intf = udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_interface");
    if (intf != nullptr) {
        std::string name = udev_device_get_sysname(intf);  // e.g. "1-1.2:1.0"
        return "usb-" + name;
    }
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
    (void)u;
    return hid != nullptr ? std::string("hid-") + udev_device_get_sysname(hid) : std::string();
}

std::string basename(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

class HidrawDevice final : public HidDevice {
public:
    HidrawDevice(hid_device* dev, std::string path, HidReportLengths lengths)
        : dev_(dev), path_(std::move(path)), lengths_(lengths) {}
    ~HidrawDevice() override { hid_close(dev_); }

    size_t inputReportLength() const override { return lengths_.input; }
    size_t outputReportLength() const override { return lengths_.output; }

    HidStatus write(std::span<const uint8_t> report, int /*timeoutMs*/) override {
        // A hidraw write hands the report to the kernel's output queue.
        if (report.size() != lengths_.output || report.empty()) return HidStatus::BadLength;
        int n = hid_write(dev_, report.data(), report.size());
        if (n < 0) return failure();
        return static_cast<size_t>(n) == report.size() ? HidStatus::Ok : HidStatus::Failed;
    }

    HidStatus read(std::span<uint8_t> buffer, size_t& got, int timeoutMs) override {
        got = 0;
        if (buffer.empty()) return HidStatus::BadLength;
        // hidraw leaves out the report id of unnumbered reports; our reports
        // always start with it.
        const size_t skip = lengths_.numberedReports ? 0 : 1;
        if (buffer.size() <= skip) return HidStatus::BadLength;
        int n = hid_read_timeout(dev_, buffer.data() + skip, buffer.size() - skip, timeoutMs < 0 ? -1 : timeoutMs);
        if (n < 0) return failure();
        if (n == 0) return HidStatus::Timeout;
        if (skip) buffer[0] = 0;
        got = static_cast<size_t>(n) + skip;
        return HidStatus::Ok;
    }

    HidStatus purge() override {
        std::vector<uint8_t> scratch(std::max<size_t>(lengths_.input, 1) + 1);
        for (int i = 0; i < 1024; ++i) {
            int n = hid_read_timeout(dev_, scratch.data(), scratch.size(), 0);
            if (n < 0) return failure();
            if (n == 0) return HidStatus::Ok;
        }
        return HidStatus::Ok;
    }

private:
    HidStatus failure() const { return access(path_.c_str(), F_OK) != 0 ? HidStatus::Gone : HidStatus::Failed; }
    hid_device* dev_;
    std::string path_;
    HidReportLengths lengths_;
};

class UdevMonitor final : public HidMonitor {
public:
    UdevMonitor(UdevPtr<udev> u, UdevPtr<udev_monitor> m, int wake, std::map<std::string, HidDeviceInfo> known)
        : udev_(std::move(u)), mon_(std::move(m)), wake_(wake), known_(std::move(known)) {}
    ~UdevMonitor() override { close(wake_); }

    HidStatus next(HidEvent& event, int timeoutMs) override {
        for (;;) {
            pollfd p[2] = {{udev_monitor_get_fd(mon_.get()), POLLIN, 0}, {wake_, POLLIN, 0}};
            int r;
            do {
                r = poll(p, 2, timeoutMs);
            } while (r < 0 && errno == EINTR);
            if (r < 0) return HidStatus::Failed;
            if (r == 0) return HidStatus::Timeout;
            if (p[1].revents & POLLIN) {
                uint64_t v;
                if (::read(wake_, &v, sizeof v) < 0) return HidStatus::Failed;
                return HidStatus::Interrupted;
            }
            UdevPtr<udev_device> dev(udev_monitor_receive_device(mon_.get()));
            if (!dev) continue;
            const char* action = udev_device_get_action(dev.get());
            const char* node = udev_device_get_devnode(dev.get());
            if (action == nullptr || node == nullptr) continue;
            if (std::strcmp(action, "add") == 0) {
                HidDeviceInfo info;
                info.path = node;
                describe(dev.get(), info);
                known_[info.path] = info;
                event = {true, info};
                return HidStatus::Ok;
            }
            if (std::strcmp(action, "remove") == 0) {
                // The device's attributes are gone with it: report what we saw at arrival.
                auto it = known_.find(node);
                HidDeviceInfo info = it != known_.end() ? it->second : HidDeviceInfo{node, 0, 0, 0, {}};
                if (it != known_.end()) known_.erase(it);
                event = {false, info};
                return HidStatus::Ok;
            }
        }
    }

    void interrupt() override {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }

    void describe(udev_device* dev, HidDeviceInfo& info) {
        udev_device* hid = udev_device_get_parent_with_subsystem_devtype(dev, "hid", nullptr);
        if (hid != nullptr) {
            const char* id = udev_device_get_property_value(hid, "HID_ID");  // "0003:0000F6B5:0000BD60"
            unsigned bus = 0, vid = 0, pid = 0;
            if (id != nullptr && std::sscanf(id, "%x:%x:%x", &bus, &vid, &pid) == 3) {
                info.vendorId = static_cast<uint16_t>(vid);
                info.productId = static_cast<uint16_t>(pid);
            }
        }
        udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
        if (usb != nullptr) {
            const char* bcd = udev_device_get_sysattr_value(usb, "bcdDevice");
            if (bcd != nullptr) info.releaseNumber = static_cast<uint16_t>(std::strtoul(bcd, nullptr, 16));
        }
        info.stableId = stableIdFor(udev_.get(), dev);
    }

private:
    UdevPtr<udev> udev_;
    UdevPtr<udev_monitor> mon_;
    int wake_;
    std::map<std::string, HidDeviceInfo> known_;
};

class HidrawBus final : public HidBus {
public:
    HidStatus enumerate(std::vector<HidDeviceInfo>& devices) override {
        devices.clear();
        if (!hidapiReady()) return HidStatus::Failed;
        UdevPtr<udev> u(udev_new());
        hid_device_info* list = hid_enumerate(0, 0);
        for (hid_device_info* p = list; p != nullptr; p = p->next) {
            HidDeviceInfo info;
            info.path = p->path != nullptr ? p->path : "";
            info.vendorId = p->vendor_id;
            info.productId = p->product_id;
            info.releaseNumber = p->release_number;
            if (u) {
                UdevPtr<udev_device> d(
                    udev_device_new_from_subsystem_sysname(u.get(), "hidraw", basename(info.path).c_str()));
                info.stableId = stableIdFor(u.get(), d.get());
            }
            if (info.stableId.empty()) info.stableId = info.path;
            devices.push_back(std::move(info));
        }
        hid_free_enumeration(list);
        return HidStatus::Ok;
    }

    HidStatus open(const std::string& path, std::unique_ptr<HidDevice>& device) override {
        device.reset();
        if (!hidapiReady()) return HidStatus::Failed;
        HidReportLengths lengths;
        {
            int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return errno == ENOENT ? HidStatus::NotFound : HidStatus::Failed;
            int size = 0;
            hidraw_report_descriptor desc{};
            bool ok = ioctl(fd, HIDIOCGRDESCSIZE, &size) == 0 && size > 0 &&
                      size <= static_cast<int>(sizeof desc.value);
            if (ok) {
                desc.size = static_cast<uint32_t>(size);
                ok = ioctl(fd, HIDIOCGRDESC, &desc) == 0 &&
                     parseReportLengths(std::span<const uint8_t>(desc.value, desc.size), lengths);
            }
            ::close(fd);
            if (!ok || lengths.output == 0 || lengths.input == 0) return HidStatus::Failed;
        }
        hid_device* dev = hid_open_path(path.c_str());
        if (dev == nullptr) return HidStatus::Failed;
        device = std::make_unique<HidrawDevice>(dev, path, lengths);
        return HidStatus::Ok;
    }

    HidStatus monitor(std::unique_ptr<HidMonitor>& monitor) override {
        monitor.reset();
        UdevPtr<udev> u(udev_new());
        if (!u) return HidStatus::Failed;
        UdevPtr<udev_monitor> m(udev_monitor_new_from_netlink(u.get(), "udev"));
        if (!m || udev_monitor_filter_add_match_subsystem_devtype(m.get(), "hidraw", nullptr) < 0 ||
            udev_monitor_enable_receiving(m.get()) < 0) {
            return HidStatus::Failed;
        }
        // Removals carry no attributes: remember what is present now.
        std::vector<HidDeviceInfo> present;
        std::map<std::string, HidDeviceInfo> known;
        if (enumerate(present) == HidStatus::Ok) {
            for (auto& d : present) known[d.path] = d;
        }
        int wake = eventfd(0, EFD_CLOEXEC);
        if (wake < 0) return HidStatus::Failed;
        monitor = std::make_unique<UdevMonitor>(std::move(u), std::move(m), wake, std::move(known));
        return HidStatus::Ok;
    }
};

}  // namespace

std::shared_ptr<HidBus> makeHidrawBus() { return std::make_shared<HidrawBus>(); }

}  // namespace corvan::platform
