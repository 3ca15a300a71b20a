// One discovery receiving socket, bound to UDP port 4698 and joined to the discovery group on
// one address of one interface.
#pragma once

#include <netinet/in.h>

#include <posix/UniqueFd.h>

#include "common/ErrorCodes.h"

class SockListItem {
public:
    virtual ~SockListItem() = default;
    // Creates, configures and binds the socket and joins the group.
    virtual bool Open() = 0;

    int socket() const { return socket_.get(); }

    const bool isV4;

protected:
    explicit SockListItem(bool v4) : isV4(v4) {}
    // Steps both families share; false (socket closed) when binding fails.
    bool CreateAndBind(int family, const sockaddr* any, socklen_t len, ErrorCode bindErr);

    posix::UniqueFd socket_;
};

class SockListItemV4 : public SockListItem {
public:
    explicit SockListItemV4(const sockaddr_in& interfaceAddress)
        : SockListItem(true), interfaceAddress(interfaceAddress) {}
    ~SockListItemV4() override;  // leaves the group
    bool Open() override;

    const sockaddr_in interfaceAddress;
};

class SockListItemV6 : public SockListItem {
public:
    explicit SockListItemV6(unsigned interfaceIndex)
        : SockListItem(false), interfaceIndex(interfaceIndex) {}
    ~SockListItemV6() override;  // leaves the group
    bool Open() override;

    const unsigned interfaceIndex;
};
