#pragma once

// The service's addresses. The real names are not part of this source tree: these stand in for
// them, and each host can be replaced by its option (tests point them at loopback).
namespace kivo::libcommon::service_hosts {

// Host (optionally ":port") of the sign-up endpoint; option signup-host. Not the option host,
// which names a network receiver's address.
inline constexpr const char* kSignupHost = "signup.kivofeed.net";
inline constexpr const char* kSignupHostOption = "signup-host";

// Host (optionally ":port") of the tarsk feed's configuration and statistics requests; option
// tarsk-feed-host. The feed endpoint itself comes from the configuration the host answers.
inline constexpr const char* kTarskFeedHost = "tarsk.kivofeed.net";
inline constexpr const char* kTarskFeedHostOption = "tarsk-feed-host";

// The account page where an owner finds the sharing key again; shown by the sign-up wizard.
inline constexpr const char* kAccountPageUrl = "https://www.kivofeed.net/account/data-sharing";

// The time query of Radarcape-class hardware; options time-server and time-server-port.
inline constexpr const char* kTimeServer = "time.kivofeed.net";
inline constexpr const char* kTimeServerOption = "time-server";
inline constexpr const char* kTimeServerPort = "8099";
inline constexpr const char* kTimeServerPortOption = "time-server-port";

// The coverage statistics upload; option stats-host. No host is known, and without one
// nothing is uploaded.
inline constexpr const char* kStatisticsHost = "";
inline constexpr const char* kStatisticsHostOption = "stats-host";

// The feed configuration (key.php); option feed-config-host. The environment variable
// KIVOAUTHIP wins over both.
inline constexpr const char* kFeedConfigHost = "feed.kivofeed.net";
inline constexpr const char* kFeedConfigHostOption = "feed-config-host";

}  // namespace kivo::libcommon::service_hosts
