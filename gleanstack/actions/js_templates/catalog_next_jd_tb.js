// Clicks JD's next-page control, else Taobao's next button; answers {success, platform|reason}.
(function () {
  const reveal = (el) => el.scrollIntoView({behavior: 'instant', block: 'center'});
  const jd = document.querySelector('div[class*="_pagination_next"]');
  if (jd) {
    if (String(jd.classList).indexOf('_disabled') === -1) {
      reveal(jd);
      jd.click();
      return {success: true, platform: 'jd'};
    }
    return {success: false, reason: 'jd_disabled'};
  }
  const tb = document.querySelector('button.next-next:not([disabled])');
  if (tb) {
    reveal(tb);
    tb.click();
    return {success: true, platform: 'tb'};
  }
  if (document.querySelector('button.next-next[disabled]')) {
    return {success: false, reason: 'tb_disabled'};
  }
  return {success: false, reason: 'not_found'};
})()
