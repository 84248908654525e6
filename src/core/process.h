#pragma once
// Child processes live behind the platform boundary: include platform/process.h. This header
// only forwards the names to the caller not yet moved over (stream/encoder.cpp) and goes
// when that file includes platform/process.h itself.

#include "platform/process.h"

namespace hp {
using platform::Completed;
using platform::ExitStatus;
using platform::Input;
using platform::Output;
using platform::Process;
using platform::ProcessGroup;
using platform::ProcessOptions;
using platform::run;
using platform::TailBuffer;
}  // namespace hp
