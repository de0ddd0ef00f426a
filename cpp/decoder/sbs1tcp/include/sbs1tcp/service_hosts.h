// Service host names, taken from the common library so they are defined once.

#pragma once

#include <libcommon/service_hosts.h>

// The application's names for the service's addresses, defined once with the common library.
namespace kivo::decoder::service_hosts {

using kivo::libcommon::service_hosts::kAccountPageUrl;
using kivo::libcommon::service_hosts::kSignupHost;
using kivo::libcommon::service_hosts::kSignupHostOption;
using kivo::libcommon::service_hosts::kTarskFeedHost;
using kivo::libcommon::service_hosts::kTarskFeedHostOption;

}  // namespace kivo::decoder::service_hosts
