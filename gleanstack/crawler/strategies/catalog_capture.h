// The site list toolkit: page operations that the crawl strategies call directly.
#pragma once

#include "gleanstack/crawler/page_wait.h"
