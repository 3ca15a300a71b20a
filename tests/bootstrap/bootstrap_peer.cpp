// Peer program of the bootstrap tests.
//   (no arguments)   the on-demand service: appends its pid to $TOVRA_TEST_LAUNCH_LOG, checks
//                    in as $TOVRA_TEST_SERVICE and answers echo requests until told to quit
//                    (or 20 s pass without a request)
//   look-up          looks the service up and makes one echo exchange; exit status 0 on success
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <mach/mach.h>
#include <servers/bootstrap.h>

#include "BootstrapTestIds.h"
#include "tests/mach/TestMessages.h"

namespace {

using Msg = machtest::ValueMsg;
using Rcv = machtest::ValueRcv;

// The pid is logged before check-in, so a start is counted even if the check-in then fails. This
// is also why the registration log in RegisteringDoesNotStartTheProgram would exist if
// registration started the program.
int Serve(const char* service) {
    if (const char* log = std::getenv("TOVRA_TEST_LAUNCH_LOG")) {
        // O_APPEND makes each start add its line at the end, even when several starts write to the
        // same log.
        int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        std::string line = std::to_string(getpid()) + "\n";
        (void)!write(fd, line.data(), line.size());
        close(fd);
    }
    mach_port_t port = MACH_PORT_NULL;
    // Exit status 43 covers a failed check-in, such as when another instance already serves the
    // name.
    if (bootstrap_check_in(bootstrap_port, service, &port) != BOOTSTRAP_SUCCESS) return 43;
    for (;;) {
        Rcv r{};
        mach_msg_return_t mr = mach_msg(&r.msg.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0,
                                        sizeof(r), port, 20000, MACH_PORT_NULL);
        // After 20 s with no request the loop ends with status 0.
        if (mr == MACH_RCV_TIMED_OUT) return 0;
        if (mr != MACH_MSG_SUCCESS) return 1;
        if (r.msg.header.msgh_id == kQuit) return 0;
        // Any other id, or an echo with no reply port, is destroyed so the rights it carried are
        // released.
        if (r.msg.header.msgh_id != kEcho || !MACH_PORT_VALID(r.msg.header.msgh_remote_port)) {
            mach_msg_destroy(&r.msg.header);
            continue;
        }
        Msg reply{};
        // The reply reuses the disposition of the received reply right, so the send-once right
        // that came in is used up by the answer.
        reply.header.msgh_bits = MACH_MSGH_BITS(MACH_MSGH_BITS_REMOTE(r.msg.header.msgh_bits), 0u);
        reply.header.msgh_size = sizeof(reply);
        reply.header.msgh_remote_port = r.msg.header.msgh_remote_port;
        reply.header.msgh_id = kEcho + 100;
        reply.value = r.msg.value + 1;
        // The send result is ignored, so a lost reply does not end the loop.
        mach_msg(&reply.header, MACH_SEND_MSG, sizeof(reply), 0, 0, 0, 0);
    }
}

// Exit statuses are 10 for a failed look-up, 11 for a failed or timed-out exchange, and 12 for a
// wrong answer. The expected answer to 41 is 42 with id 800.
int LookUpAndEcho(const char* service) {
    mach_port_t port = MACH_PORT_NULL;
    if (bootstrap_look_up(bootstrap_port, service, &port) != BOOTSTRAP_SUCCESS) return 10;
    mach_port_t reply = mig_get_reply_port();
    Rcv r{};
    r.msg.header = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE),
                    sizeof(Msg),
                    port,
                    reply,
                    0,
                    kEcho};
    r.msg.value = 41;
    mach_msg_return_t mr = mach_msg(&r.msg.header, MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_TIMEOUT,
                                    sizeof(Msg), sizeof(r), reply, 10000, MACH_PORT_NULL);
    if (mr != MACH_MSG_SUCCESS) return 11;
    return r.msg.header.msgh_id == kEcho + 100 && r.msg.value == 42 ? 0 : 12;
}

}  // namespace

// Without TOVRA_TEST_SERVICE, or with an argument other than "look-up", the program exits with 2.
int main(int argc, char** argv) {
    const char* service = std::getenv("TOVRA_TEST_SERVICE");
    if (!service) return 2;
    if (argc == 1) return Serve(service);
    if (std::string(argv[1]) == "look-up") return LookUpAndEcho(service);
    return 2;
}
