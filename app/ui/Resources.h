// The button images are compiled into this library; a static library's resources must be
// registered explicitly before the first use.
#pragma once

void InitResources();
