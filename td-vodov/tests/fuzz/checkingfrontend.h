#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tindrel/engine/frontendipc.h"

namespace QD::Fuzz {

// The app's end of the control channel for the fuzz targets: every line the node sends must be
// one JSON object, and input reaches the node in reads of one size, as the socket would deliver it.
class CheckingFrontend : public FrontendIPC {
public:
    void send(std::string_view line) override {
        if (!nlohmann::json::parse(line).is_object()) {
            __builtin_trap();
        }
    }

    // Hands `input` over in reads of `chunk` bytes (the last one shorter).
    void receiveInReads(std::string_view input, std::size_t chunk) {
        while (!input.empty()) {
            const std::size_t n = input.size() < chunk ? input.size() : chunk;
            queueReceivedData(input.substr(0, n));
            input.remove_prefix(n);
        }
    }
};

}  // namespace QD::Fuzz
