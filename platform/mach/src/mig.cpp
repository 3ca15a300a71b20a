// MIG support: the host's data representation record and the per-thread reply port.
#include <mach/mig_errors.h>
#include <mach/ndr.h>
#include <mach/port.h>

const NDR_record_t NDR_record = {NDR_PROTOCOL_2_0, 0, 0, 0, NDR_INT_LITTLE_ENDIAN, NDR_CHAR_ASCII,
                                 NDR_FLOAT_IEEE,   0};

namespace {

// The thread's reply receive right, released when the thread ends.
class ReplyPort {
public:
    ~ReplyPort() { Drop(); }
    mach_port_t Get() {
        if (name_ == MACH_PORT_NULL &&
            mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &name_) != KERN_SUCCESS)
            name_ = MACH_PORT_NULL;
        return name_;
    }
    void Drop() {
        if (name_ != MACH_PORT_NULL) mach_port_destroy(mach_task_self(), name_);
        name_ = MACH_PORT_NULL;
    }
    mach_port_t name() const { return name_; }

private:
    mach_port_t name_ = MACH_PORT_NULL;
};

thread_local ReplyPort tReplyPort;

}  // namespace

mach_port_t mig_get_reply_port() {
    return tReplyPort.Get();
}

void mig_dealloc_reply_port(mach_port_t reply_port) {
    if (reply_port == tReplyPort.name()) tReplyPort.Drop();
}

void mig_put_reply_port(mach_port_t) {}
