// Adapts the SBS-1 drivers to the reader thread's connect form.

#include <cstdio>
#include <memory>

#include <libcommon/dns_resolve.h>
#include <sbs1tcp/receiver/reader_driver.h>
#include <sbs1tcp/receiver/sbs1_driver.h>

namespace kivo::decoder {
namespace {

// Wraps an SBS-1 driver so that the reader connects over TCP or USB with a single connection
// string. The factory admits just the two SBS-1 types, and Sbs1ReaderDriver builds the matching
// driver once and keeps it across connects. For TCP the string is only the host; the port is a
// global read at each connect.
constexpr long kSelectMicroseconds = 100000;

char sbs_digit() {
    return g_sbs1_type.load() == kSbs3 ? '3' : '1';
}

// The SBS-1 drivers of receiver types 1 (TCP) and 2 (USB serial) in the reader's connect form.
class Sbs1ReaderDriver final : public ReaderDriver {
public:
    // `stop` is held by reference here and by pointer in the driver, so it must outlive this
    // object.
    Sbs1ReaderDriver(ReceiverType type, const kivo::libcommon::StopSignal& stop)
        : m_type(type), m_stop(stop), m_driver(make_sbs1_driver(type, &stop)) {}

    // The reference is valid only while this object lives.
    ReceiverDriverInterface& driver() override { return *m_driver; }
    bool is_sbs1() const override { return true; }
    void disable_radio() override { util_disable_radio(m_driver.get()); }
    std::string display_name() const override {
        return m_type == ReceiverType::Sbs1Tcp ? "SBSX-TCP" : "SBSX-USB";
    }

    int connect(const std::string& connection) override {
        if (m_type == ReceiverType::Sbs1Usb) {
            std::printf("[reader][i]Connecting to SBS%c receiver via USB (%s)\n", sbs_digit(),
                        connection.c_str());
            return m_driver->connect(connection.c_str());
        }
        const util::ResolvedAddress address = util::host2ip(connection, 0, &m_stop);
        if (address.family == 0) {
            std::printf("[reader][e]Could not resolve %s\n", connection.c_str());
            return -1;
        }
        const unsigned short port = g_sbs1_port.load();
        std::printf("[reader][i]Connecting to SBS%c receiver on %s:%d\n", sbs_digit(),
                    address.address.c_str(), port);
        // The cast holds because USB has returned above and the factory lets no third type in, so
        // m_driver was made as a cSBS1Tcp.
        auto& tcp = static_cast<cSBS1Tcp&>(*m_driver);
        tcp.useselect(true, 0, kSelectMicroseconds);
        return tcp.connect(address, port);
    }

private:
    ReceiverType m_type;
    const kivo::libcommon::StopSignal& m_stop;
    std::unique_ptr<cSBS1> m_driver;
};

}  // namespace

std::unique_ptr<ReaderDriver> make_sbs1_reader_driver(ReceiverType type,
                                                      const kivo::libcommon::StopSignal& stop) {
    // For any other type make_sbs1_driver gives null, which driver() and connect() would
    // dereference.
    if (type != ReceiverType::Sbs1Tcp && type != ReceiverType::Sbs1Usb) {
        return nullptr;
    }
    return std::make_unique<Sbs1ReaderDriver>(type, stop);
}

}  // namespace kivo::decoder
