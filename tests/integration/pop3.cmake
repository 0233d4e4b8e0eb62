# The POP3 server of `corvane run` against real clients (poplib, curl) over
# plain TCP and TLS.
corvane_python_test(pop3 test_pop3.py TIMEOUT 180)
