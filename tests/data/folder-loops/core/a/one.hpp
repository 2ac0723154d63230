#pragma once

#include "core/b/two.hpp"
