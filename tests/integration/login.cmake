# Log-ins of real clients (poplib, smtplib, http.client) while another
# process holds the database, a POP3 listener at its connection limit, ten
# POP3 log-ins per name, and the console's doors: connections per address and
# the lock-out per address.
corvane_python_test(login test_login.py TIMEOUT 120)
