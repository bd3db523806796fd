#include "app_config.hpp"
