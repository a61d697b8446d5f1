// Clicks JD's next-page control, else Taobao's next button; answers the JSON text of
// {success, platform|reason}, which arrives whole even when the click loads the next page.
(function () {
  const answer = (value) => JSON.stringify(value);
  const reveal = (el) => el.scrollIntoView({behavior: 'instant', block: 'center'});
  const jd = document.querySelector('div[class*="_pagination_next"]');
  if (jd) {
    if (String(jd.classList).indexOf('_disabled') === -1) {
      reveal(jd);
      jd.click();
      return answer({success: true, platform: 'jd'});
    }
    return answer({success: false, reason: 'jd_disabled'});
  }
  const tb = document.querySelector('button.next-next:not([disabled])');
  if (tb) {
    reveal(tb);
    tb.click();
    return answer({success: true, platform: 'tb'});
  }
  if (document.querySelector('button.next-next[disabled]')) {
    return answer({success: false, reason: 'tb_disabled'});
  }
  return answer({success: false, reason: 'not_found'});
})()
