// Message ids between the bootstrap tests and their peer service.
#pragma once

enum : int {
    kEcho = 700,  // value -> value + 1, answered on the reply port with id + 100
    kQuit = 701,
};
