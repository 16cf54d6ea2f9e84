// Bytes from the lighthouse server: the reply's head, the JSON answer in its body and the
// destinations of its entries. The first byte chooses whether the rest is a whole reply or only a
// body, so that the JSON reader is reached directly as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "tindrel/host/lighthousereply.h"
#include "tindrel/host/orchestratorrecord.h"

namespace {

void readBody(std::string_view body) {
    try {
        for (const QD::LighthouseReply::Entry& entry : QD::LighthouseReply::orchestrators(body)) {
            if (!entry.orchestrator.is_orchestrator ||
                !QD::OrchestratorRecord::usableAddress(entry.orchestrator.transport_address)) {
                std::abort();
            }
        }
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        if (const auto reply = QD::LighthouseReply::parse(input)) {
            if (reply->status() > 999) {
                std::abort();
            }
            readBody(reply->body());
        }
        break;
    case 1:
        readBody(input);
        break;
    default:
        try {
            const QD::TransportAddress address = QD::LighthouseReply::parseDestination(input);
            if (!QD::OrchestratorRecord::usableAddress(address)) {
                std::abort();
            }
        } catch (const std::invalid_argument&) {
        }
        break;
    }
    return 0;
}
