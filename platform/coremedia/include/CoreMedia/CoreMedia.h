// Everything of the CoreMedia layer.
#pragma once

#include <CoreMedia/CMBase.h>
#include <CoreMedia/CMSimpleQueue.h>
#include <CoreMedia/CMTime.h>
