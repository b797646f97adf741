#include <gtest/gtest.h>

#include "platform/hid_bus.h"
#include "platform/hid_report_descriptor.h"

namespace corvan::platform {
namespace {

// A vendor-defined HID interface with 63-byte unnumbered input and output
// reports, the common shape of USB tokens.
const std::vector<uint8_t> kVendor63 = {
    0x06, 0xA0, 0xFF,  // Usage Page (vendor)
    0x09, 0x01,        // Usage
    0xA1, 0x01,        // Collection (application)
    0x15, 0x00,        //   Logical Minimum 0
    0x26, 0xFF, 0x00,  //   Logical Maximum 255
    0x75, 0x08,        //   Report Size 8
    0x95, 0x3F,        //   Report Count 63
    0x09, 0x02,        //   Usage
    0x81, 0x02,        //   Input
    0x95, 0x3F,        //   Report Count 63
    0x09, 0x03,        //   Usage
    0x91, 0x02,        //   Output
    0xC0,              // End Collection
};

// Numbered reports: id 1 has 8 input bytes, id 2 has 32 input bytes built
// from two items and 16 feature bytes; a Push/Pop pair must not leak the
// pushed report size into later items.
const std::vector<uint8_t> kNumbered = {
    0x05, 0x01, 0x09, 0x00, 0xA1, 0x01,
    0x85, 0x01, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02,        // id 1: 8 x 8 bits input
    0x85, 0x02, 0x95, 0x10, 0x81, 0x02,                    // id 2: 16 bytes input
    0xA4, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xB4,        // push; 8 x 1 bit = 1 byte input; pop
    0x95, 0x0F, 0x81, 0x02,                                // id 2: 15 more bytes input (8-bit size again)
    0x95, 0x10, 0xB1, 0x02,                                // id 2: 16 bytes feature
    0xC0,
};

TEST(HidReportDescriptor, LengthsCountTheReportIdByte) {
    const struct {
        const char* what;
        std::vector<uint8_t> desc;
        size_t input, output, feature;
        bool numbered;
    } cases[] = {
        {"vendor 63", kVendor63, 64, 64, 0, false},
        {"numbered with push/pop", kNumbered, 33, 0, 17, true},
    };
    for (const auto& c : cases) {
        HidReportLengths l;
        ASSERT_TRUE(parseReportLengths(c.desc, l)) << c.what;
        EXPECT_EQ(l.input, c.input) << c.what;
        EXPECT_EQ(l.output, c.output) << c.what;
        EXPECT_EQ(l.feature, c.feature) << c.what;
        EXPECT_EQ(l.numberedReports, c.numbered) << c.what;
    }
}

TEST(HidReportDescriptor, RefusesTruncatedAndAbsurdDescriptors) {
    const std::vector<std::vector<uint8_t>> bad = {
        {0x06, 0xA0},                                  // item cut short
        {0xFE, 0x05, 0x00, 0x01},                      // long item cut short
        {0xB4},                                        // pop without push
        {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02},  // 2^64-ish bits
    };
    for (const auto& d : bad) {
        HidReportLengths l;
        EXPECT_FALSE(parseReportLengths(d, l));
    }
    std::vector<uint8_t> deepPush(17, 0xA4);
    HidReportLengths l;
    EXPECT_FALSE(parseReportLengths(deepPush, l));
}

TEST(HidrawBus, EnumerationFindsNoTokenHere) {
    auto bus = makeHidrawBus();
    std::vector<HidDeviceInfo> devs;
    ASSERT_EQ(bus->enumerate(devs), HidStatus::Ok);
    for (const auto& d : devs) EXPECT_FALSE(d.vendorId == 0xF6B5 && d.productId == 0xBD60);
    std::unique_ptr<HidDevice> dev;
    EXPECT_NE(bus->open("/dev/hidraw-corvan-does-not-exist", dev), HidStatus::Ok);
    EXPECT_FALSE(dev);
}

}  // namespace
}  // namespace corvan::platform
