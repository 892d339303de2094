// Fuzz target of the capture's frame checks and of what the DNS snooping decides on their
// result. The first octet chooses the ring's tp_status bits (VLAN tag, checksum offloaded or
// verified); the rest is the frame from its Ethernet header. Beyond not crashing and not
// reading outside the frame, it checks that a frame's payload lies inside the frame and inside
// what its IP header claims, and that every answer record is judged exactly once.
#include <linux/if_packet.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "sources/DhcpMessage.h"
#include "sources/DnsMessage.h"
#include "sources/DnsSnoop.h"
#include "sources/FrameParser.h"

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1) {
        return 0;
    }
    uint32_t status = 0;
    status |= (Data[0] & 1) != 0 ? TP_STATUS_VLAN_VALID : 0;
    status |= (Data[0] & 2) != 0 ? TP_STATUS_CSUMNOTREADY : 0;
    status |= (Data[0] & 4) != 0 ? TP_STATUS_CSUM_VALID : 0;
    const std::span<const uint8_t> wire(Data + 1, Size - 1);
    const ParsedFrame frame = parseFrame(wire, status);
    if (!frame.ok()) {
        check(frame.Payload.empty());
        return 0;
    }
    check((status & TP_STATUS_VLAN_VALID) == 0);
    check(frame.Protocol == 6 || frame.Protocol == 17);
    const uint8_t* begin = wire.data();
    const uint8_t* end = begin + wire.size();
    check(frame.Payload.data() >= begin + 14 && frame.Payload.data() + frame.Payload.size() <= end);
    check(frame.Payload.size() <= frame.PayloadLength);

    if (frame.Protocol == 17 && (frame.SourcePort == 67 || frame.SourcePort == 68 ||
                                 frame.DestinationPort == 67 || frame.DestinationPort == 68)) {
        const DhcpMessage dhcp = readDhcpMessage(frame.Payload);
        check(dhcp.Hostname.size() <= 255 && dhcp.Vendor.size() <= 255);
    }
    if (frame.Protocol != 17 || (frame.SourcePort != 53 && frame.DestinationPort != 53)) {
        return 0;
    }
    const DnsReadResult read = readDnsMessage(frame.Payload, DnsMessage::Sections::Answers);
    if (!read.ok()) {
        return 0;
    }
    const DnsMessage& message = read.Message;
    const auto key = dnsQueryKeyOf(message, frame.Source, frame.SourcePort, frame.Destination,
                                   frame.DestinationPort);
    check(key.has_value() == (message.Questions.size() == 1));
    if (!key || !message.isResponse()) {
        return 0;
    }
    check(key->Server == frame.Source && key->ClientPort == frame.DestinationPort);
    const DnsAnswerSelection selection =
        selectRelatedAnswers(message, message.Questions.front().Name);
    check(selection.Related.size() + selection.Unrelated == message.Answers.size());
    for (size_t i = 0; i < selection.Related.size(); ++i) {
        check(selection.Related[i] < message.Answers.size());
        check(i == 0 || selection.Related[i] > selection.Related[i - 1]);
    }
    return 0;
}
