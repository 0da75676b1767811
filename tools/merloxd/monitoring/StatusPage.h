// The status page merloxd serves at /: one HTML document with its style and script
// inside, compiled into the program, so that it needs no file, no network and no
// other server. Its script asks /status.json every few seconds and shows the cards;
// the watchdog as read back, whether the guard feeds it and when the card resets the
// host unless fed; what the guard did once it acted, in red; the checks (healthy,
// failing or unknown), pause and safe mode; and a plot of the last ten minutes of
// temperature and humidity. Its title and heading name the machine, so that a
// person with several of them open in tabs knows which one they read.
#pragma once

#include <string>
#include <string_view>

namespace merloxd {

// The page for the machine of this host name (as the system gives it), escaped.
std::string StatusPage(std::string_view hostName);

}  // namespace merloxd
