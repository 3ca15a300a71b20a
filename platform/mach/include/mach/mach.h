// Everything of the Mach layer in one include.
#pragma once

#include <mach/kern_return.h>
#include <mach/mach_error.h>
#include <mach/mach_time.h>
#include <mach/mach_types.h>
#include <mach/message.h>
#include <mach/mig_errors.h>
#include <mach/ndr.h>
#include <mach/notify.h>
#include <mach/port.h>
#include <mach/vm_map.h>
