// The spider's set of broken links and its report.
#pragma once

// Records URL as missing (robots.txt URLs excepted); a URL is held once.
void nonexisting_url(const char *url);

// Logs the broken links found in the run.
void print_broken_links();

// Frees the set.
void spider_cleanup();
