// What the stand-in's firewall library tells about itself beyond its
// public functions.
#pragma once

namespace appliance {

// Enumerations handed out by QIROFwServiceEnum and not yet released with
// QIROFwServiceFree, in this process. Lets a test see that every caller
// released what it obtained.
long OutstandingFirewallEnumerations();

// Parses of the firewall definitions alive in this process: lets a test see
// that a parse nothing holds any more is released.
long LiveFirewallParses();

}  // namespace appliance
