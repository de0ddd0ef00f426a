#pragma once

// The service's addresses that the application itself uses. The real names are not part of this
// source tree: these stand in for them, and each host can be replaced by its option (tests point
// them at loopback). The time server's stand-in lives with the clock, which cannot include this.
namespace kivo::decoder::service_hosts {

// Host (optionally ":port") of the sign-up endpoint; option signup-host. Not the option host,
// which names a network receiver's address.
inline constexpr const char* kSignupHost = "signup.kivofeed.net";
inline constexpr const char* kSignupHostOption = "signup-host";

// The account page where an owner finds the sharing key again; shown by the sign-up wizard.
inline constexpr const char* kAccountPageUrl = "https://www.kivofeed.net/account/data-sharing";

}  // namespace kivo::decoder::service_hosts
