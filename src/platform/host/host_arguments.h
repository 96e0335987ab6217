// What the host's start-up hands to the services of dos_host.cpp: the
// arguments as the system passed them, each one whole.
#pragma once

namespace host {

void set_arguments(int argc, char** argv);

}  // namespace host
