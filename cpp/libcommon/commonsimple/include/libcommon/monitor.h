#pragma once

// The status monitor: the values written to the status file.

#include <libcommon/impl/monitor_impl.h>
#include <libcommon/singleton.h>

// The process-wide status store behind the status file: Singleton<Monitor>::instance().impl.
class Monitor : public Singleton<Monitor> {
public:
    virtual ~Monitor() = default;

    libcommon_impl::MonitorImpl impl;
};
