#pragma once

#include "core/a/one.hpp"
