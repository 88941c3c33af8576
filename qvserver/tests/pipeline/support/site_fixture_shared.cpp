// The site fixture of the http tests, shared with these tests.
#include "qvserver/tests/http/support/site_fixture.cpp"
