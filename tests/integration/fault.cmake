# Faults with real peers: kills during the intake and the settings save, a
# stopped or silent upstream SMTP server, a full disk under emails/.
corvane_python_test(fault_intake_kill fault_intake_kill.py TIMEOUT 300)
