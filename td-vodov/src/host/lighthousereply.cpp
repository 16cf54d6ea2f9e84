/*
 * Turns the raw text of a lighthouse server's answer into orchestrator entries, in two steps.
 * parse() splits the text at the first blank line and checks the head, reporting an unusable reply
 * as an empty optional. orchestrators() then reads the body as JSON and reports bad input by
 * throwing. Signatures are only read here: each entry carries its own out for the caller to
 * verify.
 */
#include "tindrel/host/lighthousereply.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "qd/httpresponse.h"
#include "tindrel/host/orchestratorrecord.h"

namespace QD {

namespace {

// A member that is missing or is not a string throws, so an entry is read whole or not at all.
LighthouseReply::Entry readEntry(const nlohmann::json& json) {
    LighthouseReply::Entry entry;
    NodeMeta& meta = entry.orchestrator;
    meta.transport_address =
        LighthouseReply::parseDestination(json.at("destination").get_ref<const std::string&>());
    meta.id = Protocol::NodeId(json.at("node_id").get_ref<const std::string&>());
    meta.public_key = Crypto::Secp256R1::PublicKey(json.at("public_key").get_ref<const std::string&>());
    meta.is_orchestrator = true;
    entry.signature = Crypto::Secp256R1::Signature(json.at("signature").get_ref<const std::string&>());
    return entry;
}

[[noreturn]] void badDestination() { throw std::invalid_argument("Unable to parse address string"); }

}  // namespace

std::optional<LighthouseReply> LighthouseReply::parse(std::string_view reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    std::uint32_t status = 0;
    try {
        const HTTPResponse head(reply.substr(0, end));
        // The head parser reads the status as far as it is a number; a status line whose code is
        // not exactly three digits is no HTTP reply.
        const std::string& line = head.parsedStartLine();
        // For "HTTP/1.1 200 OK" the first space is at 8, so code is 9 and line[12] must be a
        // space. Without any space find() gives npos, the + 1 wraps to 0 and the next test rejects
        // the line.
        const std::size_t code = line.find(' ') + 1;
        if (line.size() < code + 4 || line[code + 3] != ' ') {
            return std::nullopt;
        }
        for (std::size_t i = code; i < code + 3; ++i) {
            if (line[i] < '0' || line[i] > '9') {
                return std::nullopt;
            }
        }
        status = head.status();
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    return LighthouseReply(status, reply.substr(end + 4));
}

// One unreadable entry fails the whole list by exception. A null list gives an empty result, while
// a missing one throws from at().
std::vector<LighthouseReply::Entry> LighthouseReply::orchestrators(std::string_view body) {
    const nlohmann::json json = nlohmann::json::parse(body);
    const nlohmann::json& list = json.at("orchestrators");
    std::vector<Entry> entries;
    if (list.is_array() || list.is_object()) {
        // Iterating an object yields its member values in the order of their names.
        for (const nlohmann::json& item : list) {
            entries.push_back(readEntry(item));
        }
    } else if (!list.is_null()) {
        throw std::invalid_argument("\"orchestrators\" is neither an array nor an object");
    }
    return entries;
}

TransportAddress LighthouseReply::parseDestination(std::string_view text) {
    // The last colon splits off the port, since an IPv6 host holds colons itself: "[h]:443" gives
    // the host "[h]" and the port text "443".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        badDestination();
    }
    const std::optional<std::uint16_t> port = OrchestratorRecord::parsePort(text.substr(colon + 1));
    if (!port) {
        badDestination();
    }
    const std::string_view host = text.substr(0, colon);
    TransportAddress address;
    try {
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
            address = TransportAddress(IPv6Address(host.substr(1, host.size() - 2)), *port);
        } else {
            address = TransportAddress(IPv4Address(host), *port);
        }
    } catch (const std::exception&) {
        badDestination();
    }
    if (!OrchestratorRecord::usableAddress(address)) {
        badDestination();
    }
    return address;
}

}  // namespace QD
