// The session core the console front end runs.
#pragma once

#include "client/ui/console/console_session.h"

namespace corvan::client::entry {

ConsoleSessionFactory sessionFactory();

}  // namespace corvan::client::entry
