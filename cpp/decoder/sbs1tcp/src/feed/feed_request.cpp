// Fills the feed-configuration request with the receiver's and host's facts.

#include <sbs1tcp/feed/feed_request.h>

#include <libcommon/options.h>
#include <libcommon/util_url.h>
#include <sbs1tcp/daemon/local_ips.h>
#include <sbs1tcp/daemon/startup.h>
#include <sbs1tcp/daemon/version.h>
#include <sbs1tcp/settings/receiver_globals.h>

namespace kivo::decoder {

// The "receiver" option wins over the global receiver type even when its text is empty, because
// only a null pointer selects the global one.
FeedRequestFacts FeedRequestFacts::from_globals() {
    FeedRequestFacts facts;
    facts.mlat = g_start_mlat.load();
    facts.os = version_build_os();
    facts.os_runtime = version_runtime_os();
    facts.version = KIVO_VERSION;
    facts.local_ips = get_local_ips();
    const char* receiver = libcommon_impl::lc_arg("receiver");
    facts.receiver = receiver != nullptr ? receiver : g_receiver_type_str;
    facts.piaware = g_has_piaware;
    return facts;
}

// Texts are escaped so that an "&" or "=" inside one cannot begin another parameter. Facts that do
// not apply are left out instead of being sent empty: without MLAT, local addresses and piaware
// the result is "&system=&os=...&os_runtime=...&v=...&rx=...".
std::string feed_request_extra(const FeedRequestFacts& facts) {
    std::string extra = "&system=";
    if (facts.mlat) {
        extra += "&mlat=1";
    }
    extra += "&os=" + util::url_escape(facts.os);
    extra += "&os_runtime=" + util::url_escape(facts.os_runtime);
    extra += "&v=" + util::url_escape(facts.version);
    if (!facts.local_ips.empty()) {
        extra += "&ipaddr=" + util::url_escape(facts.local_ips);
    }
    extra += "&rx=" + util::url_escape(facts.receiver);
    if (facts.piaware > 0) {
        extra += "&pa=" + std::to_string(facts.piaware);
    }
    return extra;
}

}  // namespace kivo::decoder
