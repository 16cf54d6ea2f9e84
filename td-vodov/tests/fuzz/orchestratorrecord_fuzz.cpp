// TXT answers from DNS as orchestrator discovery reads them: the texts of an orchestrator list
// (node ids) and of an orchestrator's record, one text per line of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qd/octetarray.h"
#include "qd/textutils.h"
#include "tindrel/host/orchestratorrecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> texts;
    QD::split(input, texts, "\n");

    for (const std::string& text : texts) {
        try {
            const QD::Protocol::NodeId id(text);
            if (id.toString().size() != 16) {
                std::abort();
            }
        } catch (const std::invalid_argument&) {
        }
    }

    const auto record = QD::OrchestratorRecord::parse(texts);
    if (record && record->port == 0) {
        std::abort();
    }
    if (!texts.empty()) {
        const auto port = QD::OrchestratorRecord::parsePort(texts.front());
        if (port && *port == 0) {
            std::abort();
        }
    }
    return 0;
}
