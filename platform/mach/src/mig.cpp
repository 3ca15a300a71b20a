// MIG support: the host's data representation record and the per-thread reply port.
#include <mach/mig_errors.h>
#include <mach/ndr.h>
#include <mach/port.h>

#include <atomic>

#include "ForkGuard.h"

const NDR_record_t NDR_record = {NDR_PROTOCOL_2_0, 0, 0, 0, NDR_INT_LITTLE_ENDIAN, NDR_CHAR_ASCII,
                                 NDR_FLOAT_IEEE,   0};

namespace {

// Counts forks into children: a name cached before the fork names nothing in the child, which
// starts with no rights, so it must be neither used nor destroyed there.
std::atomic<unsigned> gSpaceEpoch{0};

// The thread's reply receive right, released when the thread ends.
class ReplyPort {
public:
    ~ReplyPort() { Drop(); }
    mach_port_t Get() {
        ForgetIfInherited();
        if (name_ == MACH_PORT_NULL) {
            if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &name_) !=
                KERN_SUCCESS)
                name_ = MACH_PORT_NULL;
            epoch_ = gSpaceEpoch.load(std::memory_order_relaxed);
        }
        return name_;
    }
    void Drop() {
        ForgetIfInherited();
        if (name_ != MACH_PORT_NULL) mach_port_destroy(mach_task_self(), name_);
        name_ = MACH_PORT_NULL;
    }
    mach_port_t name() {
        ForgetIfInherited();
        return name_;
    }

private:
    void ForgetIfInherited() {
        if (epoch_ != gSpaceEpoch.load(std::memory_order_relaxed)) name_ = MACH_PORT_NULL;
    }

    mach_port_t name_ = MACH_PORT_NULL;
    unsigned epoch_ = 0;
};

thread_local ReplyPort tReplyPort;

}  // namespace

void tovra::mach::ForgetReplyPortsInChild() {
    gSpaceEpoch.fetch_add(1, std::memory_order_relaxed);
}

mach_port_t mig_get_reply_port() {
    return tReplyPort.Get();
}

void mig_dealloc_reply_port(mach_port_t reply_port) {
    if (reply_port == tReplyPort.name()) tReplyPort.Drop();
}

void mig_put_reply_port(mach_port_t) {}
