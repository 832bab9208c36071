// What the stand-in's firewall library tells about itself beyond its
// public functions.
#pragma once

namespace appliance {

// Enumerations handed out by QIROFwServiceEnum and not yet released with
// QIROFwServiceFree, in this process. Lets a test see that every caller
// released what it obtained.
long OutstandingFirewallEnumerations();

}  // namespace appliance
