// Small conveniences shared by every page of the admin console.
(function () {
  'use strict';

  function ready() {
    // The login form: start in the user name field.
    var username = document.querySelector('#loginForm #username');
    if (username && !username.value) username.focus();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready);
  else ready();
})();
