#include "sources/DiscoveryParsers.h"

#include <syslog.h>

#include <array>
#include <cstddef>

#include "base/AsciiCase.h"
#include "base/DropCounters.h"
#include "sources/DiscoveryText.h"

namespace {

/// A header value cut to the bound of discovery texts, without the blanks the cut may leave at
/// its end: a value is trimmed at both ends, however long it was.
std::string boundedHeaderValue(std::string_view Value) {
    std::string kept = DiscoveryText::bounded(Value, "ssdp.header-cut");
    kept.erase(kept.find_last_not_of(" \t") + 1);
    return kept;
}

using AsciiCase::lower;

/// The first position at or after from where Pattern (lower-case ASCII) occurs in Text
/// without regard to case; npos when it does not. Costs at most Text's length times the
/// pattern's, and the patterns are tag names of a few octets.
size_t findNoCase(std::string_view Text, size_t from, std::string_view Pattern) {
    if (Pattern.empty()) {
        return from <= Text.size() ? from : std::string_view::npos;
    }
    if (from > Text.size() || Pattern.size() > Text.size() - from) {
        return std::string_view::npos;
    }
    const size_t last = Text.size() - Pattern.size();
    for (size_t at = from; at <= last; ++at) {
        if (lower(Text[at]) == Pattern[0] &&
            AsciiCase::equal(Text.substr(at, Pattern.size()), Pattern)) {
            return at;
        }
    }
    return std::string_view::npos;
}

/// The SSDP headers that match; the parser keeps three of them.
constexpr std::array<std::string_view, 5> kSsdpHeaders = {"SERVER", "LOCATION", "NT", "USN",
                                                          "USER-AGENT"};

/// Takes one complete line of an SSDP datagram.
void takeSsdpLine(const std::string& line, SsdpHost& host, bool debug) {
    if (debug) {
        syslog(LOG_DEBUG, "SsdpServer: Line %s", line.c_str());
    }
    const std::string_view text(line);
    // No header name holds a colon: the name is everything before the first one.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return;
    }
    const std::string_view name = text.substr(0, colon);
    const std::string_view* header = nullptr;
    for (const auto& known : kSsdpHeaders) {
        if (AsciiCase::equal(name, known)) {
            header = &known;
            break;
        }
    }
    if (header == nullptr) {
        return;
    }
    std::string_view value = text.substr(colon + 1);
    const size_t first = value.find_first_not_of(" \t");
    value = first == std::string_view::npos ? std::string_view() : value.substr(first);
    const size_t lastKept = value.find_last_not_of(" \t");
    value = lastKept == std::string_view::npos ? std::string_view() : value.substr(0, lastKept + 1);
    if (debug) {
        syslog(LOG_DEBUG, "SsdpServer: Matched SSDP regex %.*s %.*s",
               static_cast<int>(header->size()), header->data(), static_cast<int>(value.size()),
               value.data());
    }
    if (*header == "SERVER") {
        host.Server = boundedHeaderValue(value);
    } else if (*header == "LOCATION") {
        // A URL cut short would name another document: one too long to keep is not kept.
        if (value.size() > DiscoveryText::kMaxOctets) {
            DropCounters::bump("ssdp.location-too-long");
            return;
        }
        host.Location = value;
    } else if (*header == "USER-AGENT") {
        host.UserAgent = boundedHeaderValue(value);
    }
}

}  // namespace

std::optional<std::string_view> findElementText(std::string_view Text, std::string_view Name) {
    std::string start = "<";
    std::string end = "</";
    for (const char c : Name) {
        start += lower(c);
        end += lower(c);
    }
    start += '>';
    end += '>';

    // Each search below only moves forward: the end tag and the line break found for one
    // start tag stay the first ones for every later start tag up to them.
    constexpr size_t npos = std::string_view::npos;
    size_t from = 0;
    size_t endTag = npos;
    size_t lineBreak = npos;
    bool endTagKnown = false;
    bool lineBreakKnown = false;
    while (true) {
        const size_t startTag = findNoCase(Text, from, start);
        if (startTag == npos) {
            return std::nullopt;
        }
        const size_t content = startTag + start.size();
        if (!endTagKnown || (endTag != npos && endTag < content)) {
            endTag = findNoCase(Text, content, end);
            endTagKnown = true;
        }
        if (endTag == npos) {
            return std::nullopt;  // no end tag after this start tag, nor after any later one
        }
        if (!lineBreakKnown || (lineBreak != npos && lineBreak < content)) {
            lineBreak = Text.find_first_of("\r\n", content);
            lineBreakKnown = true;
        }
        if (lineBreak == npos || lineBreak > endTag) {
            return Text.substr(content, endTag - content);
        }
        // Every start tag before the line break sees the same end tag beyond it.
        from = lineBreak + 1;
    }
}

Parsed<SsdpHost> parseSsdpHeaders(std::string_view Datagram, bool Debug) {
    Parsed<SsdpHost> result;
    std::string line;
    for (const char c : Datagram) {
        if (c == '\n') {
            continue;
        }
        if (c != '\r') {
            line += c;
            continue;
        }
        if (!line.empty()) {
            takeSsdpLine(line, result.Value, Debug);
            line.clear();
        }
    }
    const SsdpHost& host = result.Value;
    if (host.Server.empty() && host.Location.empty() && host.UserAgent.empty()) {
        result.Drop = "ssdp.no-header";
    }
    return result;
}

void SsdpDescription::applyTo(SsdpHost& Host) const {
    const std::pair<const std::optional<std::string>*, std::string SsdpHost::*> fields[] = {
        {&FriendlyName, &SsdpHost::FriendlyName},
        {&Manufacturer, &SsdpHost::Manufacturer},
        {&ManufacturerUrl, &SsdpHost::ManufacturerUrl},
        {&ModelName, &SsdpHost::ModelName},
        {&ModelUrl, &SsdpHost::ModelUrl},
        {&DeviceType, &SsdpHost::DeviceType},
        {&SerialNumber, &SsdpHost::SerialNumber},
    };
    for (const auto& [value, field] : fields) {
        if (value->has_value()) {
            Host.*field = **value;
        }
    }
}

SsdpDescription parseDescription(std::string_view Body) {
    SsdpDescription description;
    const std::pair<std::string_view, std::optional<std::string> SsdpDescription::*> elements[] = {
        {"friendlyname", &SsdpDescription::FriendlyName},
        {"manufacturer", &SsdpDescription::Manufacturer},
        {"manufacturerurl", &SsdpDescription::ManufacturerUrl},
        {"modelname", &SsdpDescription::ModelName},
        {"modelurl", &SsdpDescription::ModelUrl},
        {"devicetype", &SsdpDescription::DeviceType},
        {"serialnumber", &SsdpDescription::SerialNumber},
    };
    for (const auto& [name, field] : elements) {
        if (const auto text = findElementText(Body, name)) {
            description.*field = DiscoveryText::bounded(*text, "ssdp.description-cut");
        }
    }
    return description;
}

Parsed<WsDiscoveryHost> parseWsDiscoveryMessage(std::string_view Datagram, bool Debug) {
    Parsed<WsDiscoveryHost> result;
    const std::string_view text = Datagram.substr(0, Datagram.find('\0'));
    if (Debug) {
        syslog(LOG_DEBUG, "WsDiscovery message: %.*s", static_cast<int>(text.size()), text.data());
    }
    WsDiscoveryHost& host = result.Value;
    if (const auto xaddrs = findElementText(text, "wsd:XAddrs")) {
        host.XAddrs = DiscoveryText::bounded(*xaddrs, "wsdiscovery.text-cut");
        if (Debug) {
            syslog(LOG_DEBUG, "WsDiscovery: Matched XAddrs regex %s", host.XAddrs.c_str());
        }
    }
    if (const auto types = findElementText(text, "wsd:Types")) {
        host.Types = DiscoveryText::bounded(*types, "wsdiscovery.text-cut");
        if (Debug) {
            syslog(LOG_DEBUG, "WsDiscovery: Matched Types regex %s", host.Types.c_str());
        }
    }
    if (host.XAddrs.empty() && host.Types.empty()) {
        result.Drop = "wsdiscovery.no-element";
    }
    return result;
}
