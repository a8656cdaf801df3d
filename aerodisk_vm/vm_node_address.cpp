/*
 * Decides whether a node name from vAIR may be placed in a virsh URI or an ssh target: only a host
 * name or an IPv6 literal passes, and `usable` logs any refused node against its VM.
 */
#include "aerodisk_vm/vm_node_address.h"

#include <arpa/inet.h>

#include "common/korvanex_common.h"
#include "logging/kx_logger.h"

namespace vm_node_address {

namespace {

bool is_host_name(const std::string& node)
{
    // An empty node is refused, and so is a leading "-", which ssh would take as an option.
    if (node.empty() || node[0] == '-')
        return false;
    for (const char c : node) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

bool is_ipv6_literal(const std::string& node)
{
    // inet_pton reads only up to the first NUL, so an embedded NUL would hide whatever follows it.
    if (node.find('\0') != std::string::npos)
        return false;
    unsigned char address[16];
    return ::inet_pton(AF_INET6, node.c_str(), address) == 1;
}

}  // namespace

bool is_host_or_ip(const std::string& node)
{
    return is_host_name(node) || is_ipv6_literal(node);
}

std::string uri_host(const std::string& node)
{
    // "fe80::1" becomes "[fe80::1]"; a host name or IPv4 address is returned unchanged.
    return is_ipv6_literal(node) ? "[" + node + "]" : node;
}

bool usable(const std::string& vm_name, const std::string& node)
{
    if (is_host_or_ip(node))
        return true;
    KxLogStream(KxLogLvl::Error) << "VM " << korvanex::as_quoted_single(vm_name) << " runs on the node "
                                 << korvanex::as_quoted_single(node)
                                 << ", which is neither a host name nor an IP address; nothing is run on it"
                                 << std::endl;
    return false;
}

}  // namespace vm_node_address
