// The Microsoft sign-in as a whole: endpoints, the Xbox chain, the
// device-code sign-in and the session refresh.
#pragma once

#include "core/accounts/microsoft_chain.hpp"
#include "core/accounts/microsoft_clock.hpp"
#include "core/accounts/microsoft_device_code.hpp"
#include "core/accounts/microsoft_endpoints.hpp"
#include "core/accounts/microsoft_http.hpp"
#include "core/accounts/microsoft_login.hpp"
#include "core/accounts/microsoft_session.hpp"
