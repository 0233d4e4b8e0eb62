# Log-ins of real clients (poplib, smtplib) while another process holds the
# database, and a POP3 listener at its connection limit.
corvane_python_test(login test_login.py TIMEOUT 120)
